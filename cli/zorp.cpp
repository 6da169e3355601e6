// The command-line interpreter: a client of the library (zorp.h) that
// chooses the language mode and the debug level, opens the input, and
// exits with the status of the run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "winout.h"
#include "winutf8.h"
#include "zorp.h"

static const char usage[] =
    "Usage: zorp (-o|-a) [inputfile]\n"
    "Options:\n"
    "    -o   Interpret input as Underload\n"
    "    -a   Interpret input as Underlambda\n"
    "    -d0  No debugging\n"
    "    -d1: enable warnings\n"
    "    -d2: free all used resources at program exit\n"
    "    -d3: show program and stack every step\n"
    "    -d5: enable internal sanity checks\n"
    "    -d6: debug memory allocation\n"
    "    -d7: debug internal interpreter program flow\n"
    "Instead of using the -o or -a option, you can invoke this program\n"
    "with the name 'zorpo' or 'zorpa'. All -d options include all\n"
    "previous -d options except -d0. -d0 is the default.\n";

enum { UNKNOWN = 0 };

// Output that could not be written is a failure, whatever the status was;
// err is the reason of a write that already failed, if one did.
static int finish(int status, int err) {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (!err) err = errno ? errno : EIO;
    std::fprintf(stderr, "Error: Could not write to standard output: %s\n", std::strerror(err));
    return 1;
  }
  return status;
}

#ifdef _WIN32

// The name after the last "/" or "\\", less an ".exe", in any case, as the
// system finds executables.
static int langof(const char *name) {
  for (const char *p = name; *p; p++)
    if (*p == '/' || *p == '\\') name = p + 1;
  size_t n = std::strlen(name);
  if (n > 4 && _stricmp(name + n - 4, ".exe") == 0) n -= 4;
  if (n == 5 && _strnicmp(name, "zorpo", 5) == 0) return ZORP_UNDERLOAD;
  if (n == 5 && _strnicmp(name, "zorpa", 5) == 0) return ZORP_UNDERLAMBDA;
  return UNKNOWN;
}
#else
// The name after the last "/", exactly.
static int langof(const char *name) {
  const char *base = std::strrchr(name, '/');
  base = base ? base + 1 : name;
  if (std::strcmp(base, "zorpo") == 0) return ZORP_UNDERLOAD;
  if (std::strcmp(base, "zorpa") == 0) return ZORP_UNDERLAMBDA;
  return UNKNOWN;
}
#endif

int main(int argc, char **argv) {
  argv = utf8argv(argc, argv);
  if (argc < 1 || !argv[0]) {
    std::fputs("Error: Could not determine executable name\n", stderr);
    return 1;
  }
#ifdef _WIN32
  // Bytes in and out as they are: no CR before each LF, no end at a ^Z.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  int lang = langof(argv[0]);
  int level = 0;

  int i = 1;
  for (; i < argc; i++) {
    const char *a = argv[i];
    if (std::strcmp(a, "-o") == 0)
      lang = ZORP_UNDERLOAD;
    else if (std::strcmp(a, "-a") == 0)
      lang = ZORP_UNDERLAMBDA;
    else if (a[0] == '-' && a[1] == 'd')
      level = (a[2] >= '0' && a[2] - '0' <= ZORP_MAXLEVEL) ? a[2] - '0' : 0;
    else
      break;
  }
  int left = argc - i;
  // Traces are written a line at a time rather than a byte at a time. Every
  // diagnostic ends its line before anything is flushed to stdout, so the
  // two streams still interleave exactly as unbuffered.
  // The Windows C runtime has no line buffering (it takes _IOLBF for full
  // buffering), so there standard error stays unbuffered.
#ifndef _WIN32
  static char errbuf[1 << 16];
  if (zorp_features(level) & ZORP_TRACE) setvbuf(stderr, errbuf, _IOLBF, sizeof errbuf);
#endif
  if (lang == UNKNOWN || left > 1) {
    // Stdio may write (and fail) at once, as musl's does for a stream it
    // has not yet found to be no terminal: keep that reason.
    int err = std::fputs(usage, stdout) == EOF ? errno : 0;
    return finish(left ? 1 : 0, err);
  }

  FILE *in = stdin;
  const char *inname = "standard input";
  if (left) {
    inname = argv[i];
    in = openutf8(inname);
    if (!in) {
      std::perror(inname);
      return 1;
    }
  }
  zorp_State *Z = zorp_new(nullptr, nullptr);
  if (!Z) {
    std::fputs("Error: Out of memory\n", stderr);
    return 1;
  }
  zorp_setmode(Z, lang);
  zorp_setlevel(Z, level);
  // Nothing here shows where a command failed: no second pass to find it.
  zorp_setplaces(Z, 0);
#ifdef _WIN32
  // The two streams through the system's calls (winout.h): diagnostics as
  // they are written, as on an unbuffered stream, the output held until
  // each flush.
  winout *out = winout_open(true), *err = winout_open(false);
  if (!out || !err) {
    std::fputs("Error: Out of memory\n", stderr);
    return 1;
  }
  zorp_setoutput(Z, winout_write, out);
  zorp_seterror(Z, winout_write, err);
#else
  zorp_setoutputfile(Z, stdout);
  zorp_seterrorfile(Z, stderr);
#endif
  int status = zorp_runfile(Z, in, inname);
  zorp_free(Z);
#ifdef _WIN32
  std::free(out);
  std::free(err);
#endif
  return status == ZORP_OK ? 0 : 1;
}
