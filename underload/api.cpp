// The public interface (include/zorp.h): states, their settings, the run
// driver and the step view.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#ifndef _WIN32
#include <poll.h>
#include <sys/stat.h>
#if !defined(__GLIBC__) && defined(__linux__)
#include <stdio_ext.h>  // musl's __freadahead
#endif
#endif

#include "underload.h"

using namespace zorp;

extern "C" {

zorp_State *zorp_new(zorp_Alloc alloc, void *ud) {
  void *p = alloc ? alloc(ud, nullptr, 0, sizeof(zorp_State)) : std::malloc(sizeof(zorp_State));
  if (!p) return nullptr;
  // Everything starts at zero.
  std::memset(p, 0, sizeof(zorp_State));
  zorp_State *Z = new (p) zorp_State;
  Z->alloc = alloc;
  Z->allocud = ud;
  Z->mode = ZORP_UNDERLOAD;
  Z->level = 0;
  Z->feat = levelfeatures[0];
  Z->ser.gen = 1;
  Z->fault = zorp_Error{ZORP_E_NONE, ZORP_OK, -1, 0, -1};
  Z->stop.store(0);
  return Z;
}

// Every call that changes a state first asks refused(): not from inside
// the state's own run, and a run that a callback left is reclaimed. A
// refused call changes nothing else.

void zorp_free(zorp_State *Z) {
  if (!Z || refused(Z, "zorp_free")) return;
  beginbusy(Z);
  resetstore(Z);
  resetserializer(Z);
  freetexts(Z, Z->pushed);
  freetexts(Z, Z->kept);
  dropvalues(Z);
  zorp_Alloc alloc = Z->alloc;
  void *ud = Z->allocud;
  Z->~zorp_State();
  if (alloc)
    alloc(ud, Z, sizeof(zorp_State), 0);
  else
    std::free(Z);
}

int zorp_setmode(zorp_State *Z, int mode) {
  if (!Z) return ZORP_BADCALL;
  if (refused(Z, "zorp_setmode")) return ZORP_BADCALL;
  if (mode != ZORP_UNDERLOAD && mode != ZORP_UNDERLAMBDA) return badcall(Z, "zorp_setmode", "no such mode");
  Z->mode = mode;
  return ZORP_OK;
}

unsigned zorp_features(int level) { return level < 0 || level > ZORP_MAXLEVEL ? 0 : levelfeatures[level]; }

int zorp_setlevel(zorp_State *Z, int level) {
  if (!Z) return ZORP_BADCALL;
  if (refused(Z, "zorp_setlevel")) return ZORP_BADCALL;
  if (level < 0 || level > ZORP_MAXLEVEL) return badcall(Z, "zorp_setlevel", "no such level");
  Z->level = level;
  Z->feat = levelfeatures[level];
  return ZORP_OK;
}

int zorp_setplaces(zorp_State *Z, int on) {
  if (!Z) return ZORP_BADCALL;
  if (refused(Z, "zorp_setplaces")) return ZORP_BADCALL;
  if (on != 0 && on != 1) return badcall(Z, "zorp_setplaces", "not 0 or 1");
  Z->noplaces = !on;
  return ZORP_OK;
}

// A sink for the output or the diagnostics.
static int setsink(zorp_State *Z, sink zstate::*which, sink k, const char *call) {
  if (!Z) return ZORP_BADCALL;
  if (refused(Z, call)) return ZORP_BADCALL;
  Z->*which = k;
  return ZORP_OK;
}

int zorp_setoutput(zorp_State *Z, zorp_Writer w, void *ud) {
  return setsink(Z, &zstate::out, sink{w, ud, nullptr}, "zorp_setoutput");
}
int zorp_seterror(zorp_State *Z, zorp_Writer w, void *ud) {
  return setsink(Z, &zstate::err, sink{w, ud, nullptr}, "zorp_seterror");
}
int zorp_setoutputfile(zorp_State *Z, FILE *f) {
  return setsink(Z, &zstate::out, sink{nullptr, nullptr, f}, "zorp_setoutputfile");
}
int zorp_seterrorfile(zorp_State *Z, FILE *f) {
  return setsink(Z, &zstate::err, sink{nullptr, nullptr, f}, "zorp_seterrorfile");
}

int zorp_setlimits(zorp_State *Z, uint64_t steps, uint64_t work, uint64_t outbytes) {
  if (!Z) return ZORP_BADCALL;
  if (refused(Z, "zorp_setlimits")) return ZORP_BADCALL;
  Z->steplimit = steps;
  Z->worklimit = work;
  Z->outlimit = outbytes;
  return ZORP_OK;
}

int zorp_setpulse(zorp_State *Z, zorp_Pulse p, void *ud) {
  if (!Z) return ZORP_BADCALL;
  if (refused(Z, "zorp_setpulse")) return ZORP_BADCALL;
  Z->pulse = p;
  Z->pulseud = ud;
  return ZORP_OK;
}

int zorp_sethook(zorp_State *Z, zorp_Hook h, void *ud) {
  if (!Z) return ZORP_BADCALL;
  if (refused(Z, "zorp_sethook")) return ZORP_BADCALL;
  Z->hook = h;
  Z->hookud = ud;
  return ZORP_OK;
}

void zorp_interrupt(zorp_State *Z) {
  if (Z) Z->stop.store(1, std::memory_order_relaxed);
}

const char *zorp_message(const zorp_State *Z) { return Z ? Z->msg : ""; }

const char *zorp_version(void) { return ZORP_VERSION_STRING; }

int zorp_error(const zorp_State *Z, zorp_Error *info) {
  if (!Z || !info) return ZORP_BADCALL;
  *info = Z->fault;
  return Z->fault.status;
}

void zorp_stats(const zorp_State *Z, zorp_Stats *st) {
  // During a run (from its callbacks, or after a callback left it by a
  // throw or a longjmp): what it has done so far.
  if (Z && st) *st = Z->running ? runstats(Z) : Z->stats;
}

// The stack in and out (see stackio.cpp).
int zorp_push(zorp_State *Z, const void *text, size_t len) {
  if (!Z || refused(Z, "zorp_push")) return ZORP_BADCALL;
  if (!text && len) return badcall(Z, "zorp_push", "the text is null");
  const unsigned char *p = static_cast<const unsigned char *>(text);
  size_t at = 0;
  if (const char *why = len ? badvalue(p, len, &at) : nullptr) {
    snprintf(Z->msg, sizeof Z->msg, "Value not pushed: %s at byte %" PRIu64, why, static_cast<uint64_t>(at));
    Z->status = ZORP_FAILED;
    Z->fault = zorp_Error{ZORP_E_BADVALUE, ZORP_FAILED, -1, 0, static_cast<int64_t>(at)};
    return ZORP_FAILED;
  }
  beginbusy(Z);
  bool added = addtext(Z, Z->pushed, p, len);
  endbusy(Z);
  if (!added) {
    snprintf(Z->msg, sizeof Z->msg, "Out of memory");
    Z->status = ZORP_NOMEM;
    Z->fault = zorp_Error{ZORP_E_NOMEM, ZORP_NOMEM, -1, 0, -1};
    return ZORP_NOMEM;
  }
  return ZORP_OK;
}

void zorp_clearpush(zorp_State *Z) {
  if (!Z || refused(Z, "zorp_clearpush")) return;
  beginbusy(Z);
  freetexts(Z, Z->pushed);
  endbusy(Z);
}

int zorp_keepstack(zorp_State *Z, int keep) {
  if (!Z || refused(Z, "zorp_keepstack")) return ZORP_BADCALL;
  if (keep != 0 && keep != 1) return badcall(Z, "zorp_keepstack", "keep is neither 0 nor 1");
  Z->keepstack = keep;
  return ZORP_OK;
}

// During a run, or after a callback left one, the values being handed
// over are not yet the host's.
size_t zorp_stacksize(const zorp_State *Z) { return Z && !Z->running ? Z->kept.n : 0; }

const char *zorp_stackvalue(const zorp_State *Z, size_t i, size_t *len) {
  if (!Z || Z->running || i >= Z->kept.n) {
    if (len) *len = 0;
    return nullptr;
  }
  size_t from = i ? Z->kept.ends[i - 1] + 1 : 0;
  if (len) *len = Z->kept.ends[i] - from;
  return reinterpret_cast<const char *>(Z->kept.buf + from);
}

// What a run starts from: no failure, the meters at 0.
static void startrun(zstate *S) {
  S->stack = S->zerostack = S->ip = nullptr;
  S->outerr = 0;  // a run cut short may have left the reason of its failed write
  S->outbytes = S->work = S->left = S->chunk = S->carved = S->runpeak = 0;
  S->metered = false;
  S->stepsleft = S->steplimit ? S->steplimit : UINT64_MAX;
  S->status = ZORP_OK;
  S->msg[0] = 0;
  S->fault = zorp_Error{ZORP_E_NONE, ZORP_OK, -1, 0, -1};
}

// A command that failed in the fast loop, which keeps no places (see run in
// eval.cpp), and not as an unknown command of the text: its place is found
// by running the same program again from the start (the same text and
// values), in the copy of the fast loop that keeps places and counts
// nothing, writing nothing and calling nothing of the host's but its
// allocator. The run is deterministic, and the first pass failed within
// its limits, so it meets the same failure, which then has its
// place; one that ends otherwise (out of memory, an interrupt) leaves the
// place unknown. Everything else of the first run's outcome stays.
static bool placeless(const zstate *S) {
  const zorp_Error &f = S->fault;
  return (f.kind == ZORP_E_UNKNOWN || f.kind == ZORP_E_UNDERFLOW) && f.offset < 0 && !f.built && S->text.buf &&
         !S->noplaces;
}

static void findplace(zstate *S) {
  // The first pass's outcome and what it measured (for zorp_stats), and
  // the host's writers and pulse, set aside; the second pass starts from
  // nothing (startrun) with none of them. The first pass's peak is taken
  // first, while its elements and buffers are still held: the second pass
  // gives them back.
  S->runpeak = runstats(S).peakmem;
  swapfirstpass(S);
  const zorp_Error firstfault = S->firstpass.fault;
  std::jmp_buf *outer = S->bailout;
  S->out = S->err = sink{};
  S->pulse = nullptr;
  std::jmp_buf jb;
  S->bailout = &jb;
  if (!setjmp(jb)) {
    resetelements(S);
    resetserializer(S);
    startrun(S);
    textprogram(S);
    givevalues(S);
    S->placing = true;
    runplaced(S);
  }
  S->placing = false;
  S->bailout = outer;
  const zorp_Error f = S->fault;
  putbackfirstpass(S);
  if (f.kind == firstfault.kind && f.command == firstfault.command) {
    S->fault.offset = f.offset;
    S->fault.built = f.built;
  }
}

// The run: read, evaluate, flush. A fatal error comes back here through
// bailout; every element and buffer of the run is given back before it
// returns (a lone first block of elements stays for the next run).
static int runwith(zstate *S, zorp_Reader r, void *ud, const char *name) {
  beginrun(S);
  startrun(S);
  // The values pushed are this run's; those of the last run are gone.
  freetexts(S, S->kept);
  S->taken = S->pushed;
  S->pushed = texts{};
  S->rd.fn = r;
  S->rd.ud = ud;
  S->rd.name = name ? name : "program";
  std::jmp_buf jb;
  S->bailout = &jb;
  if (!setjmp(jb)) {
    readprogram(S);
    givevalues(S);
    int unknown = evaluate(S);
    // Output that could not be written is a failure, whatever the status;
    // then it is the failure reported.
    zorp_Error fault = S->fault;
    S->fault.kind = ZORP_E_NONE;
    flushout(S);
    if (unknown) {
      S->status = ZORP_FAILED;
      S->fault = fault;
      S->fault.status = ZORP_FAILED;
    }
  } else {
    flushsink(S, S->out);
  }
  if (placeless(S)) findplace(S);
  S->bailout = nullptr;
  // What a failed run leaves is not handed over.
  if (S->status != ZORP_OK) freetexts(S, S->kept);
  flushsink(S, S->err);
  // A call its callbacks made and that was refused left its message.
  if (S->status == ZORP_OK) S->msg[0] = 0;
  endrun(S);
  S->stop.store(0, std::memory_order_relaxed);
  return S->status;
}

int zorp_runreader(zorp_State *Z, zorp_Reader r, void *ud, const char *name) {
  if (!Z) return ZORP_BADCALL;
  if (refused(Z, "zorp_runreader")) return ZORP_BADCALL;
  if (!r) return badcall(Z, "zorp_runreader", "the reader is null");
  return runwith(Z, r, ud, name);
}

struct membuf {
  const unsigned char *p;
  size_t left;
};

static ptrdiff_t memreader(void *ud, void *buf, size_t cap) {
  membuf *m = static_cast<membuf *>(ud);
  size_t n = m->left < cap ? m->left : cap;
  if (n) std::memcpy(buf, m->p, n);
  m->p += n;
  m->left -= n;
  return static_cast<ptrdiff_t>(n);
}

int zorp_run(zorp_State *Z, const void *prog, size_t len) {
  if (!Z) return ZORP_BADCALL;
  if (refused(Z, "zorp_run")) return ZORP_BADCALL;
  if (!prog && len) return badcall(Z, "zorp_run", "the program is null");
  membuf m{static_cast<const unsigned char *>(prog), len};
  return runwith(Z, memreader, &m, "program");
}

// The stream, and the state whose interrupt a wait for input looks at.
struct filesource {
  FILE *f;
  const zstate *S;
  bool wait;  // input comes when it comes (a pipe, a terminal, a socket)
};

#ifndef _WIN32
// The bytes stdio holds for f already, which a read takes without waiting,
// or -1 where that cannot be known.
static ptrdiff_t buffered(FILE *f) {
#if defined(__GLIBC__)
  return f->_IO_read_end - f->_IO_read_ptr;
#elif defined(__linux__)  // musl
  return static_cast<ptrdiff_t>(__freadahead(f));
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
  return f->_r;
#else
  (void)f;
  return -1;
#endif
}

// How long a wait for input goes without looking at the interrupt.
constexpr int WAITSLICE_MS = 10;

// Waits until the descriptor has input (or its end, or an error) in
// slices, looking at the interrupt between them: 0, or the errno value of
// a failed wait, or EINTR when the run is asked to stop (which the reader's
// caller then sees).
static int waitinput(const filesource &src) {
  pollfd p = {fileno(src.f), POLLIN, 0};
  for (;;) {
    if (src.S->stop.load(std::memory_order_relaxed)) return EINTR;
    int k = ::poll(&p, 1, WAITSLICE_MS);
    if (k > 0) return 0;
    if (k < 0 && errno != EINTR) return errno;
  }
}
#endif

// The stream to its first end of file: asking again would wait at a
// terminal for one more.
//
// Where input comes when it comes, the reader waits for it with the
// interrupt in view, and then takes what stdio holds and one read of the
// descriptor brings, rather than waiting for the whole of cap.
//
// The stream's error flag is looked at right after each read and cleared
// when the read can be retried, so that it never carries the failure of an
// earlier read: a read that found no data yet on a non-blocking descriptor
// (EAGAIN), or was interrupted (EINTR), waits until input is ready and
// reads on; any other failure ends the reading at once, even after data
// (the run fails, so that data is not needed).
static ptrdiff_t filereader(void *ud, void *buf, size_t cap) {
  const filesource &src = *static_cast<filesource *>(ud);
  FILE *f = src.f;
  for (;;) {
    if (std::feof(f)) return 0;
    size_t want = cap;
#ifndef _WIN32
    if (src.wait) {
      ptrdiff_t held = buffered(f);
      if (held == 0) {
        if (int err = waitinput(src)) return -err;
        want = 1;  // one read of the descriptor, into stdio's buffer
      } else if (held > 0 && static_cast<size_t>(held) < cap) {
        want = static_cast<size_t>(held);
      }
    }
#endif
    errno = 0;
    size_t n = std::fread(buf, 1, want, f);
    if (!std::ferror(f)) {
#ifndef _WIN32
      if (want == 1 && n == 1 && cap > 1) {  // and what that read brought
        ptrdiff_t held = buffered(f);
        size_t more = held > 0 ? static_cast<size_t>(held) : 0;
        if (more > cap - 1) more = cap - 1;
        if (more) n += std::fread(static_cast<char *>(buf) + 1, 1, more, f);
      }
#endif
      return static_cast<ptrdiff_t>(n);
    }
    int err = errno ? errno : EIO;
#ifdef _WIN32
    // No poll() to wait with; the C runtime's reads block anyway.
    if (err != EINTR) return -err;
#else
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) return -err;
#endif
    std::clearerr(f);
    if (n) return static_cast<ptrdiff_t>(n);  // what was read comes first
#ifndef _WIN32
    if (err != EINTR)
      if (int e = waitinput(src)) return -e;
#endif
  }
}

int zorp_runfile(zorp_State *Z, FILE *f, const char *name) {
  if (!Z) return ZORP_BADCALL;
  if (refused(Z, "zorp_runfile")) return ZORP_BADCALL;
  if (!f) return badcall(Z, "zorp_runfile", "the stream is null");
  filesource src{f, Z, false};
#ifndef _WIN32
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) src.wait = buffered(f) >= 0;
#endif
  return runwith(Z, filereader, &src, name);
}

// ----------------------------------------------------------- step view --

// A null view or cell has nothing in it.
const zorp_Cell *zorp_view_stack(const zorp_View *v) {
  return v ? reinterpret_cast<const zorp_Cell *>(reinterpret_cast<const zstate *>(v)->stack) : nullptr;
}
const zorp_Cell *zorp_view_conts(const zorp_View *v) {
  return v ? reinterpret_cast<const zorp_Cell *>(reinterpret_cast<const zstate *>(v)->zerostack) : nullptr;
}
const zorp_Cell *zorp_cell_below(const zorp_Cell *c) {
  return c ? reinterpret_cast<const zorp_Cell *>(reinterpret_cast<const el *>(c)->next) : nullptr;
}
const zorp_Value *zorp_cell_value(const zorp_Cell *c) {
  return c ? reinterpret_cast<const zorp_Value *>(reinterpret_cast<const el *>(c)->inner) : nullptr;
}
const zorp_Value *zorp_view_rest(const zorp_View *v) {
  return v ? reinterpret_cast<const zorp_Value *>(reinterpret_cast<const zstate *>(v)->ip) : nullptr;
}

struct textbuf {
  char *buf;
  size_t cap, len;
  bool cut;
  std::jmp_buf *jb;
};

// Takes what fits; at the cap the walk ends (it changes nothing on the
// way, so it can simply be left).
static int textwriter(void *ud, const void *p, size_t n) {
  textbuf *t = static_cast<textbuf *>(ud);
  size_t room = t->cap - t->len, k = n < room ? n : room;
  if (k) std::memcpy(t->buf + t->len, p, k);
  t->len += k;
  if (k < n) {
    t->cut = true;
    std::longjmp(*t->jb, 1);
  }
  return 0;
}

size_t zorp_text(const zorp_View *v, const zorp_Value *x, char *buf, size_t cap, int *cut) {
  if (!v) {
    if (cut) *cut = 0;
    return 0;
  }
  if (!buf) cap = 0;
  zstate *S = const_cast<zstate *>(reinterpret_cast<const zstate *>(v));
  std::jmp_buf jb;
  textbuf t{buf, cap, 0, false, &jb};
  sink k{textwriter, &t, nullptr};
  // A failure in the walk (out of memory) ends the text, quietly.
  sink err = S->err;
  std::jmp_buf *outer = S->bailout;
  // The text writer is called as a writer is, and may leave by longjmp: the
  // mark of the hook that called here is put back.
  const volatile uint64_t *calling = S->calling;
  size_t nwork = S->ser.nwork;
  char msg[sizeof S->msg];
  std::memcpy(msg, S->msg, sizeof msg);
  int status = S->status;
  zorp_Error fault = S->fault;
  S->err = sink{};
  S->bailout = &jb;
  if (setjmp(jb)) {
    if (!t.cut) t.cut = true;
    S->ser.nwork = nwork;
  } else {
    serialize_plain(S, const_cast<el *>(reinterpret_cast<const el *>(x)), k);
  }
  S->bailout = outer;
  S->calling = calling;
  S->err = err;
  S->status = status;
  S->fault = fault;
  std::memcpy(S->msg, msg, sizeof msg);
  if (cut) *cut = t.cut;
  return t.len;
}

}  // extern "C"
