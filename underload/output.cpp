// The writers: what the program prints and the diagnostics go through the
// state's two sinks. The reason a write to the output failed is kept here,
// and reported by flushout, in one place.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "underload.h"

namespace zorp {

void wrotefail(zstate *S, int err) {
  if (!S->outerr) S->outerr = err ? err : EIO;
}

void emit(zstate *S, sink &k, const void *p, size_t n) {
  if (!k.fn || !n) return;
  if (&k == &S->out) {
    if (S->outlimit && S->outlimit - S->outbytes < n) {
      size_t room = static_cast<size_t>(S->outlimit - S->outbytes);
      if (room)
        if (int err = k.fn(k.ud, p, room)) wrotefail(S, err);
      S->outbytes = S->outlimit;
      fail(S, ZORP_LIMIT, "Output limit reached");
    }
    S->outbytes += n;
    if (int err = k.fn(k.ud, p, n)) wrotefail(S, err);
    return;
  }
  k.fn(k.ud, p, n);
}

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

void flushout(zstate *S) {
  int err = S->out.fn ? S->out.fn(S->out.ud, nullptr, 0) : 0;
  if (err || S->outerr) {
    if (S->outerr) err = S->outerr;
    S->outerr = 0;
    char msg[256];
    snprintf(msg, sizeof msg, "Could not write to standard output: %s", strerror(err));
    fail(S, ZORP_WRITEFAIL, msg);
  }
}

}  // namespace zorp
