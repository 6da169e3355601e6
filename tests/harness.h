// Runs the real executable with chosen argv[0], arguments and stdin, and
// captures both output streams and the exit status.
#ifndef ZORP_TEST_HARNESS_H
#define ZORP_TEST_HARNESS_H

#include <ostream>
#include <string>
#include <vector>

#include "zorp.h"

struct Result {
  std::string out, err;
  int status = -1;  // exit status, or 128 + signal
};

struct Invocation {
  std::vector<std::string> args;  // after argv[0]
  std::string in;                 // standard input bytes
  std::string argv0 = "zorp";     // the name the executable is started under
  std::string stdinpath;          // when set, open this path as standard input
  std::string stdoutpath;         // when set, standard output goes here
  std::string stderrpath;         // when set, standard error goes here
  bool closestdout = false;       // start with standard output closed
  bool closestderr = false;       // start with standard error closed
  bool brokenpipe = false;        // standard output a pipe whose reader has gone (SIGPIPE ignored)
  bool sigpipe = false;           // with brokenpipe: SIGPIPE left at its default
  bool mergeerr = false;          // standard error into standard output, as 2>&1
  long long vmlimit = 0;          // address-space limit in bytes (0: none)
  long long cpulimit = 0;         // CPU-time limit in seconds (0: none; not on Windows)
#ifndef _WIN32
  int stdinfd = -1;               // when set, this descriptor is standard input
  // When set, the interpreter is started under this command (a tracer):
  // its words, the first the path to execute, then the interpreter's own.
  std::vector<std::string> under;
#endif
};

// Why the platform cannot run what a test needs, or null where it can: an
// address-space limit on the interpreter, a device that is always full.
const char *novmlimit();
const char *nodevfull();
const char *nocpulimit();
// Why standard input cannot be a non-blocking pipe; why strace cannot
// inject faults into the interpreter's reads (*path: where strace is).
const char *nononblockingpipe();
const char *nostrace(std::string *path);
#define SKIP_IF(why)                                        \
  do {                                                  \
    if (const char *why_ = (why)) GTEST_SKIP() << why_; \
  } while (0)

Result run(const Invocation &r);

#ifndef _WIN32
// The words that start the interpreter as argv0 with args (through the
// emulator in a cross build), and in *exe the file to execute.
std::vector<std::string> command(const std::string &argv0, const std::vector<std::string> &args, const char **exe);
#endif

// Writes bytes to a fresh file in the test's temporary directory and
// returns its path; with a name (in UTF-8), the file has that name.
std::string tempfile(const std::string &bytes);
std::string tempfile(const std::string &bytes, const std::string &name);

// Shorthand: run a program text from a file with the given options.
Result prog(const std::string &text, const std::vector<std::string> &opts = {"-o"});

std::string repeat(const std::string &s, size_t n);
// What puts the next byte of a program at offset n (n >= 4): a quote that
// is dropped.
std::string padto(size_t n);

// Whether `zorp -o path` runs to status 0 under an address-space limit of
// `limit` bytes (false too when it cannot even start), and a CPU-time limit
// of `cpu` seconds where one is given; its result in *res.
bool runsunder(long long limit, const std::string &path, Result *res = nullptr, long long cpu = 0);
// The address space the empty program needs, bisected to 1 MiB.
long long emptyprogramneed();

// One case of a table: everything the run shows.
struct Case {
  const char *name;
  std::vector<std::string> args;  // after argv[0]
  std::string in;                 // standard input (the program, where no file is named)
  std::string out;                // expected standard output
  std::string err;                // expected standard error
  int status;                     // expected exit status
  std::string argv0 = "zorp";
};

std::ostream &operator<<(std::ostream &o, const Case &c);

// Checks a run against everything a case expects of it.
void expectcase(const Result &r, const Case &c);

// A run through the library, in this process: both streams, the
// zorp_Status and zorp_message.
struct Outcome {
  std::string out, err;
  int status;
  std::string msg;
  bool operator==(const Outcome &o) const { return out == o.out && err == o.err && status == o.status && msg == o.msg; }
};
std::ostream &operator<<(std::ostream &o, const Outcome &r);

// A writer that appends to the std::string at ud.
int tostring(void *ud, const void *p, size_t n);

// An allocator (ud: a Counting) that counts what is outstanding and the
// calls that allocate, and fails the nth of those from now.
struct Counting {
  zorp_State *Z = nullptr;  // the state it allocates for, where a test needs it
  long outstanding = 0, calls = 0;
  long failat = 0;  // 0: never
  size_t bytes = 0;
};
void *countalloc(void *ud, void *p, size_t osize, size_t nsize);

// Runs prog on Z at a level, with Z's own step hook. With `hook`, under a
// step hook that stops nothing instead: the loop that checks everything, on
// the program made of elements.
Outcome runon(zorp_State *Z, const std::string &prog, int level, int mode = ZORP_UNDERLOAD, bool hook = false);

// Checks what zorp_error says of Z's last run: every field of want, and
// the status it returns.
void expecterror(const zorp_State *Z, const zorp_Error &want);

#endif
