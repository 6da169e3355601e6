// The writers: what the program prints and the diagnostics go through the
// state's two sinks. The reason a write to the output failed is kept here,
// and reported by flushout, in one place.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "underload.h"

namespace zorp {

// The reason a write that has just failed with err gives. On Windows the C
// runtime says EINVAL for a pipe whose reader has gone, where the system's
// own error says that it is a broken pipe: ERROR_NO_DATA from Windows
// itself, ERROR_PIPE_NOT_CONNECTED from wine on a host pipe, or
// ERROR_BROKEN_PIPE.
static int reason(int err) {
  if (!err) err = EIO;
#ifdef _WIN32
  DWORD e = GetLastError();
  if ((err == EINVAL || err == EPIPE) &&
      (e == ERROR_NO_DATA || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_BROKEN_PIPE))
    err = EPIPE;
#endif
  return err;
}
static int writeerr() { return reason(errno); }

void wrotefail(zstate *S, int err) {
  if (!S->outerr) S->outerr = reason(err);
}

void streamfailed(zstate *S, sink &k, int err) {
  if (&k == &S->out)
    wrotefail(S, err);
  else
    S->errfailed = true;
}

// The bytes to the sink's writer or stream; its failure as an errno value.
static inline int put(zstate *S, sink &k, const void *p, size_t n) {
  if (k.f) return std::fwrite(p, 1, n, k.f) == n ? 0 : writeerr();
  return callwriter(S, k.fn, k.ud, p, n);
}

// Asks the sink to pass on what it holds (n == 0 for a writer).
static inline int flush(zstate *S, sink &k) {
  if (k.f) {
    errno = 0;
    return std::fflush(k.f) != 0 || std::ferror(k.f) ? writeerr() : 0;
  }
  return k.fn ? callwriter(S, k.fn, k.ud, nullptr, 0) : 0;
}

void emitslow(zstate *S, sink &k, const void *p, size_t n) {
  if ((!k.fn && !k.f) || !n) return;
  if (&k == &S->out) {
    if (S->outlimit && S->outlimit - S->outbytes < n) {
      size_t room = static_cast<size_t>(S->outlimit - S->outbytes);
      if (room)
        if (int err = put(S, k, p, room)) wrotefail(S, err);
      S->outbytes = S->outlimit;
      fail(S, ZORP_LIMIT, "Output limit reached");
    }
    S->outbytes += n;
    if (int err = put(S, k, p, n)) wrotefail(S, err);
    return;
  }
  if (put(S, k, p, n)) S->errfailed = true;
}

void flushsink(zstate *S, sink &k) { flush(S, k); }

void emits(zstate *S, sink &k, const char *s) { emit(S, k, s, std::strlen(s)); }

void emitc(zstate *S, sink &k, char c) { emit(S, k, &c, 1); }

void emitf(zstate *S, sink &k, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) emit(S, k, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

[[noreturn, gnu::noinline]] void writefailed(zstate *S, int err) {
  if (S->outerr) err = S->outerr;
  S->outerr = 0;
  char msg[256];
  snprintf(msg, sizeof msg, "Could not write to standard output: %s", strerror(err));
  fail(S, ZORP_WRITEFAIL, msg);
}

void flushout(zstate *S) {
  sink &k = S->out;
  if (k.f) {
    // A failed write leaves the stream's error set.
    errno = 0;
    if (std::fflush(k.f) != 0 || std::ferror(k.f)) writefailed(S, writeerr());
    return;
  }
  int err = k.fn ? callwriter(S, k.fn, k.ud, nullptr, 0) : 0;
  if (err || S->outerr) writefailed(S, err);
}

}  // namespace zorp
