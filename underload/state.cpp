// The state's own services: the table of debug levels, the allocator, the
// fatal-error exit and the meters behind the limits, the pulse and the
// interrupt.
#include <cstdlib>
#include <cstring>

#include "underload.h"
#include "utf8.h"

namespace zorp {

const unsigned levelfeatures[ZORP_MAXLEVEL + 1] = {
    0,
    F_WARN,
    F_WARN | F_FREEATEND,
    F_WARN | F_FREEATEND | F_TRACE,
    F_WARN | F_FREEATEND | F_TRACE,
    F_WARN | F_FREEATEND | F_TRACE | F_CHECK,
    F_WARN | F_FREEATEND | F_TRACE | F_CHECK | F_COUNTS | F_RELEASES,
    F_WARN | F_FREEATEND | F_TRACE | F_CHECK | F_COUNTS | F_RELEASES | F_FLOW,
};

void *zalloc(zstate *S, void *p, size_t osize, size_t nsize) {
  if (S->alloc) return S->alloc(S->allocud, p, osize, nsize);
  if (nsize == 0) {
    std::free(p);
    return nullptr;
  }
  return std::realloc(p, nsize);
}

void setfault(zstate *S, int kind, int64_t offset, int32_t command, bool built) {
  S->fault.kind = kind;
  S->fault.offset = offset;
  S->fault.command = command;
  S->fault.built = built;
}

// A command's code point, and its byte offset in the program as written: a
// byte of the program's text, or a character that keeps its place. Bytes
// elsewhere (the values the host pushed) and characters without a place
// have none: `built`. Where the loop kept no place the offset is -1 and
// `built` 0 (the driver then looks for it, see findplace in api.cpp).
void commandfault(zstate *S, int kind, int32_t cmd, where w) {
  if (!w.e && !w.pc) {
    if (S->placing)
      w = S->here;
    else if (tracesteps(S) || S->hook)
      w.e = S->ip;  // the checking loop brings ip up to date for every step
  }
  int64_t offset = -1;
  bool built = false;
  int32_t command = cmd >= 0 ? cmd : w.pc ? utf8at(w.pc) : w.e->val;
  if (w.pc) {
    const progtext &t = S->text;
    if (t.buf && w.pc > t.buf && w.pc <= t.buf + t.len)
      offset = w.pc - (t.buf + 1);
    else
      built = true;
  } else if (w.e && w.e->val >= 0) {
    if (w.e->at)
      offset = static_cast<int64_t>(w.e->at - 1);
    else
      built = true;
  }
  setfault(S, kind, offset, command, built);
}

// The kind of a failure whose cause noted nothing more.
static int kindof(int status) {
  switch (status) {
    case ZORP_NOMEM: return ZORP_E_NOMEM;
    case ZORP_WRITEFAIL: return ZORP_E_WRITE;
    case ZORP_LIMIT: return ZORP_E_LIMIT;
    case ZORP_INTERRUPTED: return ZORP_E_INTERRUPT;
    case ZORP_BADCALL: return ZORP_E_BADCALL;
    default: return ZORP_E_INTERNAL;
  }
}

[[noreturn]] void quit(zstate *S, int status, const char *msg) {
  S->status = status;
  if (S->fault.kind == ZORP_E_NONE) setfault(S, kindof(status), -1, -1, false);
  S->fault.status = status;
  size_t n = std::strlen(msg);
  if (n >= sizeof S->msg) n = sizeof S->msg - 1;
  std::memcpy(S->msg, msg, n);
  S->msg[n] = 0;
  std::longjmp(*S->bailout, 1);
}

[[noreturn]] void fail(zstate *S, int status, const char *errstr) {
  emitf(S, S->err, "Error: %s\n", errstr);
  quit(S, status, errstr);
}

[[noreturn]] void error(zstate *S, const char *errstr) { fail(S, ZORP_FAILED, errstr); }

[[noreturn]] void interrupted(zstate *S) { fail(S, ZORP_INTERRUPTED, "Interrupted"); }

// Units are spent from `left` in chunks of at most PULSE, so that the pulse
// comes and an interrupt is seen at least that often.
constexpr uint64_t PULSE = 1 << 16;

void spendslow(zstate *S, uint64_t n) {
  S->work += S->chunk - S->left;  // spent of the chunk so far
  poll(S);
  if (S->pulse) S->pulse(S->pulseud);
  uint64_t room = UINT64_MAX - S->work;
  if (S->worklimit) {
    if (S->work >= S->worklimit || S->worklimit - S->work < n) fail(S, ZORP_LIMIT, "Work limit reached");
    room = S->worklimit - S->work;
  }
  uint64_t c = n > PULSE ? n : PULSE;
  S->chunk = S->left = c < room ? c : room;
}

}  // namespace zorp
