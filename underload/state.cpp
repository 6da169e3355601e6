// The state's own services: the table of debug levels, the calls of the
// host's callbacks, the allocator, the fatal-error exit and the meters
// behind the limits, the pulse and the interrupt.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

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

// ------------------------------------------------------------ callbacks --
//
// A callback may leave a run without returning: a longjmp or a C++
// exception past zorp_run (the core is built without exceptions and needs no
// C++ runtime, so it cannot catch one; the unwind passes through its frames,
// which hold nothing of their own). None of the state's code runs then, and
// the run's marks stay set. The next call on the state has to tell that from a
// call made from inside the callback, which must be refused (the run is
// still under way beneath it):
//
// - each callback is called from a frame that holds a mark, the run's
//   nonce, and S->calling points at it while the callback runs;
// - a call from inside the callback comes on the run's thread, deeper in
//   the stack than that frame (every stack zorp is built for grows down),
//   and finds the mark in place;
// - a call after the callback left comes from another thread, or from
//   above the frame, or finds the mark written over by the frames that
//   have been there since; the run is then reclaimed.
//
// Only a call made after such a jump from deeper than the frame, over a
// mark that nothing has written since, is taken for one from inside, and
// refused; safe, and rare. Under AddressSanitizer the marks and the probe
// must live on the real stack, not in its heap frames.
#if defined(__GNUC__) || defined(__clang__)
#define ZORP_NOASAN __attribute__((no_sanitize_address))
#else
#define ZORP_NOASAN
#endif

const void *threadtag() {
  static thread_local const char tag = 0;
  return &tag;
}

template <class R, class F>
ZORP_NOASAN static R callout(zstate *S, F f) {
  volatile uint64_t mark = S->nonce;
  const volatile uint64_t *outer = S->calling;
  S->calling = &mark;
  R r = f();
  S->calling = outer;
  mark = 0;
  return r;
}

int callwriter(zstate *S, zorp_Writer w, void *ud, const void *p, size_t n) {
  return callout<int>(S, [&] { return w(ud, p, n); });
}

ptrdiff_t callreader(zstate *S, void *buf, size_t cap) {
  return callout<ptrdiff_t>(S, [&] { return S->rd.fn(S->rd.ud, buf, cap); });
}

int callhook(zstate *S) {
  return callout<int>(S, [&] { return S->hook(S->hookud, reinterpret_cast<const zorp_View *>(S)); });
}

void callpulse(zstate *S) {
  callout<int>(S, [&] {
    S->pulse(S->pulseud);
    return 0;
  });
}

[[gnu::noinline]] ZORP_NOASAN bool inrun(const zstate *S) {
  const volatile uint64_t *mark = S->calling;
  if ((!S->running && !S->busy) || !mark || S->runthread != threadtag()) return false;
  volatile char here = 0;
  if (reinterpret_cast<uintptr_t>(&here) >= reinterpret_cast<uintptr_t>(mark)) return false;
  return *mark == S->nonce;
}

int badcall(zstate *S, const char *call, const char *why) {
  snprintf(S->msg, sizeof S->msg, "%s: %s", call, why);
  if (!S->running) S->fault = zorp_Error{ZORP_E_BADCALL, ZORP_BADCALL, -1, 0, -1};
  return ZORP_BADCALL;
}

bool refused(zstate *S, const char *call) {
  if (inrun(S)) {
    badcall(S, call, "called during a run of the same state");
    return true;
  }
  S->busy = false;  // a call outside a run that its allocator left
  if (S->running) {
    // A run a callback left: the values it had begun to hand over are
    // not the host's.
    freetexts(S, S->kept);
    endrun(S);
  }
  return false;
}

static void marks(zstate *S) {
  S->runthread = threadtag();
  S->calling = nullptr;
  // Never 0, which a mark is set to when its callback returns.
  S->nonce = ((++S->runs * 0x9E3779B97F4A7C15u) ^ reinterpret_cast<uintptr_t>(S)) | 1;
}

void beginrun(zstate *S) {
  S->running = true;
  marks(S);
}

void beginbusy(zstate *S) {
  S->busy = true;
  marks(S);
}

// The one list of what is set aside: findplace swaps it out of the way,
// and the same swap brings it back.
void swapfirstpass(zstate *S) {
  auto &first = S->firstpass;
  static_assert(sizeof first.msg == sizeof S->msg, "the message set aside whole");
  std::swap(S->fault, first.fault);
  std::swap(S->status, first.status);
  std::swap(S->msg, first.msg);
  std::swap(S->stepsleft, first.stepsleft);
  std::swap(S->work, first.work);
  std::swap(S->outbytes, first.outbytes);
  std::swap(S->left, first.left);
  std::swap(S->chunk, first.chunk);
  std::swap(S->carved, first.carved);
  std::swap(S->runpeak, first.runpeak);
  std::swap(S->metered, first.metered);
  std::swap(S->out, first.out);
  std::swap(S->err, first.err);
  std::swap(S->pulse, first.pulse);
  first.held = !first.held;
}

void putbackfirstpass(zstate *S) {
  if (S->firstpass.held) swapfirstpass(S);
}

void endrun(zstate *S) {
  // A run whose second pass (findplace) a callback left: what it took away.
  putbackfirstpass(S);
  S->stats = runstats(S);
  resetstore(S, true);
  resetserializer(S);
  dropvalues(S);
  S->placing = false;
  S->rd.fn = nullptr;
  S->calling = nullptr;
  S->running = false;
}

// ------------------------------------------------------------ allocator --

void *zalloc(zstate *S, void *p, size_t osize, size_t nsize) {
  if (S->alloc) return callout<void *>(S, [&] { return S->alloc(S->allocud, p, osize, nsize); });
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

zorp_Stats runstats(const zstate *S) {
  zorp_Stats st;
  st.steps = S->metered ? (S->steplimit ? S->steplimit : UINT64_MAX) - S->stepsleft : 0;
  st.work = S->metered ? S->work + (S->chunk - S->left) : 0;
  st.outbytes = S->outbytes;
  // the elements, and the runs' buffers with them
  uint64_t now = S->carved * sizeof(el) + S->runbytes;
  st.peakmem = now > S->runpeak ? now : S->runpeak;
  return st;
}

void spendslow(zstate *S, uint64_t n) {
  S->work += S->chunk - S->left;  // spent of the chunk so far
  S->chunk = S->left;             // and not counted again by runstats
  poll(S);
  if (S->pulse) callpulse(S);
  uint64_t room = UINT64_MAX - S->work;
  if (S->worklimit) {
    if (S->work >= S->worklimit || S->worklimit - S->work < n) fail(S, ZORP_LIMIT, "Work limit reached");
    room = S->worklimit - S->work;
  }
  uint64_t c = n > PULSE ? n : PULSE;
  S->chunk = S->left = c < room ? c : room;
}

}  // namespace zorp
