/*
 * Gives the tests two ways to run a program: run() starts the executable as a child process, and
 * runon() calls the library inside this one. A child run passes everything through files: run()
 * prepares them, spawn() attaches them to the child's standard streams and waits, and the outputs
 * are read only after the child has ended, so no pipe has to be drained meanwhile. Helpers such as
 * prog() and runsunder() build an Invocation and go through run(). Temporary files share one
 * directory, made on first use and removed when the test process exits.
 */
#include "harness.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

// create_directory returns false for a name that already exists, so the loop draws another number
// until the directory is new and belongs to this process alone.
static std::string tmpdir() {
  static fs::path dir;
  if (dir.empty()) {
    std::random_device rd;
    fs::path base = fs::temp_directory_path();
    do dir = base / ("zorptest." + std::to_string(rd()));
    while (!fs::create_directory(dir));
    // Constructed after dir, so destroyed before it: the path is still valid when the destructor
    // uses it. The error_code form keeps a failed removal from throwing out of a destructor.
    static struct Cleanup {
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } cleanup;
  }
  return dir.string();
}

// The counter gives f0, f1, f2 and so on for the whole process, so earlier files stay intact. A
// caller that picks its own name should avoid that pattern, since writing to an existing name
// replaces its contents.
std::string tempfile(const std::string &bytes) {
  static int n;
  return tempfile(bytes, "f" + std::to_string(n++));
}

// Paths are UTF-8 strings here; the file system takes them as such.
std::string tempfile(const std::string &bytes, const std::string &name) {
  std::string path = tmpdir() + "/" + name;
  // The stream is closed as the function returns, so the bytes are in the file before a child
  // opens it. Binary mode keeps line ends as given on Windows.
  std::ofstream f(fs::u8path(path), std::ios::binary);
  f << bytes;
  return path;
}

// The executable under test: the one built with the suite, or ZORP_TEST_BIN
// (another build of it, such as the shipped static one).
static const char *zorpbin() {
  // A variable that is set but empty counts as unset.
  const char *bin = std::getenv("ZORP_TEST_BIN");
  return bin && *bin ? bin : ZORP_BIN;
}

// A file that cannot be opened reads as an empty string, without an error.
static std::string slurp(const std::string &path) {
  std::ifstream f(fs::u8path(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

#ifdef _WIN32
const char *novmlimit() { return "Windows has no address-space limit for a process (RLIMIT_AS)"; }
const char *nodevfull() { return "Windows has no always-full device like /dev/full"; }
#elif defined(ZORP_EMULATOR)
const char *novmlimit() { return "qemu-user ignores an address-space limit (RLIMIT_AS) set for the emulated program"; }
const char *nodevfull() { return nullptr; }
#else
const char *novmlimit() { return nullptr; }
const char *nodevfull() { return nullptr; }
#endif

#ifdef _WIN32
const char *nocpulimit() { return "Windows has no CPU-time limit for a process (RLIMIT_CPU)"; }
const char *nononblockingpipe() { return "Windows has no non-blocking pipes for the C runtime's standard input"; }
const char *nostrace(std::string *) { return "strace is for Linux"; }
#else
const char *nocpulimit() { return nullptr; }
const char *nononblockingpipe() { return nullptr; }
const char *nostrace(std::string *path) {
#if defined(ZORP_EMULATOR)
  (void)path;
  return "strace would trace the emulator, whose own reads come first";
#elif defined(ZORP_SANITIZED)
  (void)path;
  return "LeakSanitizer does not work under ptrace";
#else
  // *path is written only when null is returned; with a reason returned it keeps its old value.
  for (const char *p : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
    if (access(p, X_OK) == 0) {
      *path = p;
      return nullptr;
    }
  return "strace is not installed";
#endif
}
#endif

#ifdef _WIN32
// One argument as the C runtime's command-line parser reads it back:
// backslashes are literal except before a double quote.
static void quotearg(std::string &cmd, const std::string &a) {
  // An empty argument must be quoted too, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
    cmd += a;
    return;
  }
  cmd += '"';
  for (size_t i = 0;; i++) {
    // Counts the run of backslashes before the next character, because their meaning depends on
    // it. One backslash before a quote is written as 2*1+1 = 3 backslashes and the quote; one at
    // the very end becomes 2, so that the closing quote still closes; before other characters the
    // run is copied as it is.
    size_t bs = 0;
    while (i < a.size() && a[i] == '\\') i++, bs++;
    if (i == a.size()) {
      cmd.append(bs * 2, '\\');
      break;
    }
    cmd.append(a[i] == '"' ? bs * 2 + 1 : bs, '\\');
    cmd += a[i];
  }
  cmd += '"';
}

static std::wstring wide(const std::string &s) {
  // The length -1 makes the count include the terminating null, so "ab" gives n = 3 and the final
  // resize to 2 drops the terminator.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], n);
  w.resize(n - 1);
  return w;
}

static HANDLE openhandle(const std::string &path, bool write) {
  // TRUE makes the handle inheritable; without it the child could not use it. The backup-semantics
  // flag below also lets a directory be opened, so one can be given as standard input.
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(wide(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                         write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  return h;
}

// Starts the interpreter with the three handles and waits for its status.
static int spawn(const Invocation &r, const std::string &in, const std::string &out, const std::string &err) {
  std::string cmd;
  quotearg(cmd, r.argv0);
  for (const auto &a : r.args) cmd += ' ', quotearg(cmd, a);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = openhandle(in, false);
  if (r.closestdout) {
    si.hStdOutput = INVALID_HANDLE_VALUE;
  } else if (r.brokenpipe) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE rd;
    if (!CreatePipe(&rd, &si.hStdOutput, &sa, 0)) throw std::runtime_error("CreatePipe failed");
    // The read end is closed before the child starts, so its first write already finds no reader.
    CloseHandle(rd);
  } else {
    si.hStdOutput = openhandle(out, true);
  }
  si.hStdError = r.mergeerr ? si.hStdOutput : r.closestderr ? INVALID_HANDLE_VALUE : openhandle(err, true);
  PROCESS_INFORMATION pi;
  // CreateProcessW may modify the command line in place, so it needs a writable buffer.
  std::wstring wcmd = wide(cmd);
  // Under wine on a loaded machine, starting a process now and then fails
  // with an internal error (1359) that the next attempt does not repeat.
  BOOL ok = FALSE;
  for (int attempt = 0; attempt < 3 && !ok; attempt++) {
    if (attempt) Sleep(100);
    ok = CreateProcessW(wide(zorpbin()).c_str(), &wcmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    if (!ok && GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  // With mergeerr both output fields hold the same handle, which must be closed only once.
  for (HANDLE h : {si.hStdInput, si.hStdOutput, r.mergeerr ? INVALID_HANDLE_VALUE : si.hStdError})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) throw std::runtime_error("CreateProcess failed: error " + std::to_string(GetLastError()));
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return static_cast<int>(code);
}
#else
// words[0] is the name the program sees as its own, while *exe is the file that gets executed; the
// two are separate so that a test can start the executable under another name.
std::vector<std::string> command(const std::string &argv0, const std::vector<std::string> &args, const char **exe) {
  std::vector<std::string> words;
#ifdef ZORP_EMULATOR
  // qemu-user: -0 sets the emulated program's argv[0].
  words = {ZORP_EMULATOR, "-0", argv0, zorpbin()};
  *exe = ZORP_EMULATOR;
#else
  words = {argv0};
  *exe = zorpbin();
#endif
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// The file actions run in the child in the order they are added, so standard output is set up
// before mergeerr copies it to descriptor 2. Output files are opened without O_CREAT and must
// exist already; run() creates the temporary ones.
static int spawn(const Invocation &r, const std::string &in, const std::string &out, const std::string &err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (r.stdinfd >= 0)
    posix_spawn_file_actions_adddup2(&fa, r.stdinfd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  int pipefd[2] = {-1, -1};
  if (r.brokenpipe) {
    if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    close(pipefd[0]);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  }
  if (r.closestdout)
    posix_spawn_file_actions_addclose(&fa, 1);
  else if (!r.brokenpipe)
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
  if (r.mergeerr)
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else if (r.closestderr)
    posix_spawn_file_actions_addclose(&fa, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_TRUNC, 0);

  const char *exe;
  std::vector<std::string> words = command(r.argv0, r.args, &exe);
  // The tracer takes the path to execute as an argument, so the chosen argv[0] gives way to exe.
  // With under = {"/usr/bin/strace", "-f"} the words become /usr/bin/strace, -f, exe, then the
  // arguments.
  if (!r.under.empty()) {
    words[0] = exe;
    words.insert(words.begin(), r.under.begin(), r.under.end());
    exe = r.under[0].c_str();
  }
  // These pointers go into the strings of words, which must not change until the child has
  // started.
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  pid_t pid;
  if (r.vmlimit || r.cpulimit) {
    // posix_spawn has no action for a resource limit, and setting it here
    // around the spawn fails once this process is larger than the limit:
    // a forked child sets it on itself before it starts the interpreter.
    pid = fork();
    if (pid == 0) {
      // The child leaves by _exit, not exit: exit would run this process's static destructors in
      // the child, among them the one that removes the temporary directory. Status 127 stands for
      // a failed setup or start.
      auto redirect = [](const char *path, int flags, int to) {
        int fd = open(path, flags);
        if (fd < 0 || dup2(fd, to) < 0) _exit(127);
        close(fd);
      };
      if (r.stdinfd >= 0)
        dup2(r.stdinfd, 0);
      else
        redirect(in.c_str(), O_RDONLY, 0);
      if (r.closestdout)
        close(1);
      else if (r.brokenpipe)
        dup2(pipefd[1], 1);
      else
        redirect(out.c_str(), O_WRONLY | O_TRUNC, 1);
      if (r.mergeerr)
        dup2(1, 2);
      else if (r.closestderr)
        close(2);
      else
        redirect(err.c_str(), O_WRONLY | O_TRUNC, 2);
      struct rlimit lim;
      // Reading the limit first keeps the hard limit as it is; only the soft one is replaced, and
      // only when the invocation asks for it.
      getrlimit(RLIMIT_AS, &lim);
      lim.rlim_cur = static_cast<rlim_t>(r.vmlimit);
      if (r.vmlimit && setrlimit(RLIMIT_AS, &lim) != 0) _exit(127);
      getrlimit(RLIMIT_CPU, &lim);
      lim.rlim_cur = static_cast<rlim_t>(r.cpulimit);
      if (r.cpulimit && setrlimit(RLIMIT_CPU, &lim) != 0) _exit(127);
      if (r.brokenpipe && !r.sigpipe) signal(SIGPIPE, SIG_IGN);
      execve(exe, argv.data(), environ);
      _exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
  } else {
    // An ignored signal stays ignored in the started program (and qemu-user
    // passes that on to the emulated one).
    struct sigaction ign = {}, old;
    // The parent ignores SIGPIPE just around the spawn, so that the child inherits it, and then
    // restores its own handling.
    ign.sa_handler = SIG_IGN;
    const bool ignore = r.brokenpipe && !r.sigpipe;
    if (ignore) sigaction(SIGPIPE, &ign, &old);
    int rc = posix_spawn(&pid, exe, &fa, nullptr, argv.data(), environ);
    if (ignore) sigaction(SIGPIPE, &old, nullptr);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  posix_spawn_file_actions_destroy(&fa);
  if (pipefd[1] >= 0) close(pipefd[1]);

  int ws;
  waitpid(pid, &ws, 0);
  // A child killed by signal 9 gives 128 + 9 = 137, which keeps it apart from ordinary small exit
  // statuses.
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}
#endif

// When the start throws, *res is left untouched. On the fork path a failed start shows up as
// status 127 instead, which is false as well.
bool runsunder(long long limit, const std::string &path, Result *res, long long cpu) {
  Invocation r;
  r.args = {"-o", path};
  r.vmlimit = limit;
  r.cpulimit = cpu;
  try {
    Result x = run(r);
    if (res) *res = x;
    return x.status == 0;
  } catch (const std::runtime_error &) {  // too small even to start
    return false;
  }
}

// Each probe halves the gap, from 1 GiB to 1 MiB in ten runs, the first at 512 MiB. A successful
// probe lowers hi and a failed one raises lo. The limit passed is never 0, which would mean no
// limit, because mid stays above half a MiB. The starting hi is assumed to be enough and is not
// probed itself.
long long emptyprogramneed() {
  std::string empty = tempfile("");
  long long lo = 0, hi = 1LL << 30;
  while (hi - lo > (1 << 20)) {
    long long mid = (lo + hi) / 2;
    (runsunder(mid, empty) ? hi : lo) = mid;
  }
  return hi;
}

// When the caller names an output path, that stream is not read back and its string in the result
// stays empty; this allows a device as the target.
Result run(const Invocation &r) {
  std::string inpath = r.stdinpath.empty() ? tempfile(r.in) : r.stdinpath;
  std::string outpath = r.stdoutpath.empty() ? tempfile("") : r.stdoutpath;
  std::string errpath = r.stderrpath.empty() ? tempfile("") : r.stderrpath;
  Result res;
  res.status = spawn(r, inpath, outpath, errpath);
  if (r.stdoutpath.empty()) res.out = slurp(outpath);
  if (r.stderrpath.empty()) res.err = slurp(errpath);
  return res;
}

Result prog(const std::string &text, const std::vector<std::string> &opts) {
  Invocation r;
  r.args = opts;
  r.args.push_back(tempfile(text));
  return run(r);
}

std::string padto(size_t n) { return "(" + std::string(n - 4, 'x') + ")!"; }

std::string repeat(const std::string &s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

std::ostream &operator<<(std::ostream &o, const Case &c) { return o << c.name; }

void expectcase(const Result &r, const Case &c) {
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

// The streams are cut short so that a failed comparison of large outputs stays readable.
std::ostream &operator<<(std::ostream &o, const Outcome &r) {
  return o << "status " << r.status << " message \"" << r.msg << "\" out \"" << r.out.substr(0, 200) << "\" err \""
           << r.err.substr(0, 400) << "\"";
}

int tostring(void *ud, const void *p, size_t n) {
  static_cast<std::string *>(ud)->append(static_cast<const char *>(p), n);
  return 0;
}

void *countalloc(void *ud, void *p, size_t osize, size_t nsize) {
  Counting &c = *static_cast<Counting *>(ud);
  if (nsize == 0) {
    if (p) {
      c.outstanding--;
      c.bytes -= osize;
    }
    std::free(p);
    return nullptr;
  }
  // The count goes up before the comparison, so a failat of 0 never matches, and with 3 only the
  // third call fails. Returning before realloc leaves the old block valid and the other counters
  // unchanged.
  if (++c.calls == c.failat) return nullptr;
  void *q = std::realloc(p, nsize);
  if (q) {
    if (!p) c.outstanding++;
    // Shrinking makes the unsigned difference wrap, but the sum still comes out right: from 100 to
    // 40 bytes the total falls by 60.
    c.bytes += nsize - osize;
  }
  return q;
}

static int nohook(void *, const zorp_View *) { return 0; }

// The writers point at strings inside the local r, so they are taken off Z before returning, as is
// the hook; Z can then be used for further runs. The mode and level stay as set here.
Outcome runon(zorp_State *Z, const std::string &prog, int level, int mode, bool hook) {
  Outcome r;
  zorp_setmode(Z, mode);
  zorp_setlevel(Z, level);
  zorp_setoutput(Z, tostring, &r.out);
  zorp_seterror(Z, tostring, &r.err);
  if (hook) zorp_sethook(Z, nohook, nullptr);
  r.status = zorp_run(Z, prog.data(), prog.size());
  r.msg = zorp_message(Z);
  zorp_setoutput(Z, nullptr, nullptr);
  zorp_seterror(Z, nullptr, nullptr);
  if (hook) zorp_sethook(Z, nullptr, nullptr);
  return r;
}

// EXPECT rather than ASSERT lets one failure report every field that differs.
void expecterror(const zorp_State *Z, const zorp_Error &want) {
  zorp_Error e;
  EXPECT_EQ(zorp_error(Z, &e), want.status);
  EXPECT_EQ(e.kind, want.kind);
  EXPECT_EQ(e.status, want.status);
  EXPECT_EQ(e.command, want.command);
  EXPECT_EQ(e.built, want.built);
  EXPECT_EQ(e.offset, want.offset);
}
