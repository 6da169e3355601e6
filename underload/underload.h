// The interpreter's own declarations: the element record, the state of one
// interpreter, the fatal-error exit and the store's hot paths. Everything is
// in namespace zorp; the public interface is include/zorp.h.
#ifndef ZORP_UNDERLOAD_H
#define ZORP_UNDERLOAD_H

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zorp.h"

namespace zorp {

typedef uint_fast8_t fint;

// One element: a character of a program text, or one of the kinds below.
//
// `refcount` means, by the element's state:
// - live (the rule everywhere between operations): the number of `next`
//   links of non-stack elements, `inner` links and the state's `ip` that
//   point at it; a stack element's is always 1 (its stack owns it);
// - inside an operation: briefly one more or less than that (a popped
//   value stands at 0 until it gets a holder or is released);
// - being released: 0 while waiting to go, then 1 from the moment its
//   release starts (the mark that the "[free] " line shows);
// - threaded by a serializer walk (only where counts are neither shown nor
//   checked, and only while the walk is inside the element's inner list):
//   the address of that inner list (see keepinner in serialize.cpp), with
//   `inner` pointing back to where the walk returns; both are put back
//   before the walk leaves the element.
//
// The serializer keeps a kind in the low three bits of an element's address,
// so elements are 8-byte aligned even where pointers are 4 bytes.
typedef struct alignas(8) tag_el {
  int32_t val;       // code point (>= 0) or a VAL_ kind (< 0)
  size_t refcount;
  struct tag_el *next;   // rest of the list; for a stack element, the one beneath
  union {
    struct tag_el *inner;       // contained list (of the kinds that hold one)
    const unsigned char *text;  // a span's first byte in the program's text
    struct runbuf *run;         // a run's bytes
    // A character's place: 1 + the byte offset of its first byte in the
    // program as written, or 0 where it has none (a value the host pushed).
    // Nothing but a fault's report reads it.
    uintptr_t at;
  };
} el;

enum : int32_t {
  VAL_LAZYCAT = -1,  // reads as inner's text, then continues at next
  VAL_QUOTE = -2,    // reads as "(" inner ")"
  VAL_STACKEL = -3,  // holds a value (inner) on a stack
  VAL_RUN = -4,      // reads as the bytes of its buffer (run)
  VAL_SPAN = -5,     // and below: reads as a run of the program's text
};

// Spans. Below level 3 the program is not made into one element per
// character: its bytes stay in one buffer (progtext, below), read once and
// checked (UTF-8 and parentheses) before anything runs, and kept until the
// run ends. A span stands for a run of that text: from its `text` to the
// first ")" that closes nothing opened inside the run. That is a quote's
// contents, the whole program (the buffer holds a "(" of its own, the
// program and a ")"), or what is left of either after a "^". The ")" that
// matches a "(" is found through the tables of progtext in constant time.
//
// A span's `val` is VAL_SPAN less the length of its text where that is
// known and short (a quote's contents, up to SPAN_SHORT bytes), VAL_SPAN
// itself where it is not (a longer text, what is left after a "^"), so
// that the evaluator's table of kinds holds every span. `text` is no list:
// nothing releases or walks it. A span holds no element, and what holds
// the buffer is the run.
//
// Values never need to be split. A value is made only by quoting, "*" and
// "a", and its text is only ever run, printed, copied by reference or
// dropped, so a run of the program's text is a value's text as it stands,
// and a join of runs is a list of spans. Only running takes the characters
// one by one, and then only the byte being run: the fast loop keeps its
// place in a span in a local, and makes no element for a character.
//
// Levels 0 to 2 print only what "S" writes and the error messages, so no
// output there tells a span from the elements of its characters. From
// level 3 on values are traced and counted element by element, and the
// reader makes elements as it always has; so it does for a run with a step
// hook, whose loop is the model the fast one is checked against.
//
// Runs. Text that the program builds by joining is kept the same way below
// level 3: a run is an element whose buffer (runbuf, below) holds the bytes
// of a text, checked already, as the reader checked the program's. A quote
// followed by "*" (a text nobody else holds, made just then, joined behind
// the value on top) whose contents are a character, a span of known length
// (SPAN_SHORT bytes at most) or a run (the copy made of a quote inside a
// run) appends its bytes to that value's last element when the value is
// one nobody else holds and the join would be made in place: to a run, or
// to a character or short span made a run first (with room for RUN_PIECE
// bytes more). Any other join links, as before. So a value built one piece at a time is one element and a buffer
// that doubles as it grows, where it was one element per character.
//
// A run's buffer belongs to the run alone: no other element points into
// it, and it goes when the run is released. It may grow in place only
// while the run is unshared (a chain that passes the chain test, which
// appending requires), so no holder ever sees the text change; a shared
// run is read, run and cut (below), never grown. Only the bytes of the
// quote are copied, and a value held twice is never copied. Runs come from
// the fast loop alone (levels 0 to 2, no step hook).
//
// Running a run is running a span: its bytes are taken one by one, and the
// byte after its text is a ")" that ends it. A quote inside a run has no
// table to find its ")": it is scanned, and its contents become a value of
// their own (a run, a character, or nothing), a copy. A "^" that leaves
// the rest of a run to run later moves the run's start past it when nothing
// else holds the run, and otherwise cuts the run in pieces after it, each
// ending after a "^" of its own level, as a span is cut: running it again
// finds the cuts made.
//
// A run's bytes are built text: they have no offset in the program as
// written, though the characters they were copied from had one. A command
// that fails in a run is reported without a place, and the driver runs the
// program again in the copy of the fast loop that keeps places (see
// findplace in api.cpp), which makes no runs: there the same command is a
// character that kept its place, the same failure is met, and its place is
// the one the checking loop reports. No offset is taken from a pointer into
// a run's buffer (commandfault takes one only from inside the program's
// text). The buffers are listed in the state (runbufs), so that a run that
// a callback leaves gives them back with its elements, and counted in the
// peak memory that zorp_stats tells (runbytes, runpeak).
constexpr int32_t SPAN_SHORT = 60;
constexpr size_t RUN_PIECE = 64;
// Bytes kept beyond a run's text: its ")" and 16 more, so that the
// serializer may copy 16 bytes at once as it does from the program's text.
constexpr size_t RUN_ROOM = 17;
struct runbuf {
  runbuf *prev, *next;  // the state's buffers, for resetstore
  size_t off, len, cap;  // the text is bytes()[off, len); bytes()[len] is ")"
  unsigned char *bytes() { return reinterpret_cast<unsigned char *>(this + 1); }
};
inline bool isrun(int32_t val) { return val == VAL_RUN; }
// The kinds whose `inner` is a list: a lazy cat, a quote, a stack element.
inline bool holdslist(int32_t val) { return static_cast<uint32_t>(val) - static_cast<uint32_t>(VAL_STACKEL) < 3; }
inline bool isspan(int32_t val) { return val <= VAL_SPAN; }
inline int32_t spanval(size_t len) { return len <= SPAN_SHORT ? VAL_SPAN - static_cast<int32_t>(len) : VAL_SPAN; }

// What the debug levels show: the features of zorp.h, one table of them
// by level, defined once in state.cpp, from which a state takes the mask
// of its level. Every diagnostic asks one of these.
enum : unsigned {
  F_WARN = ZORP_WARN,
  F_FREEATEND = ZORP_FREEATEND,
  F_TRACE = ZORP_TRACE,
  F_CHECK = ZORP_CHECK,
  F_COUNTS = ZORP_COUNTS,
  F_RELEASES = ZORP_RELEASES,
  F_FLOW = ZORP_FLOW,
};
extern const unsigned levelfeatures[ZORP_MAXLEVEL + 1];

// Where bytes go: a writer of the public interface and its user data, or
// a stdio stream (f), written directly.
struct sink {
  zorp_Writer fn;
  void *ud;
  FILE *f;
};

// The pool: released elements, and fresh ones taken in batches from the
// newest block, on a free list threaded through `next`. Loops that allocate
// a great deal (the reader, the evaluator) work on a local copy, which the
// compiler can keep in a register, and write it back to the state's before
// any call that may allocate or free. The unused tail of the block stays in
// the state (carve, carveend), out of those loops' way.
struct pool {
  el *free;
};
struct block;

// The reader's input.
struct reader {
  zorp_Reader fn;
  void *ud;
  const char *name;
};

// The program's text, read whole: buf[0] is a "(" of the buffer's own,
// the program is buf[1, 1 + len), then a ")" (and a few bytes of room).
// Below level 3 it stays for the whole run, with the tables that find the
// ")" matching a "(" in constant time (see matchof); from level 3 on only
// while the reader makes elements of it.
struct progtext {
  unsigned char *buf;
  size_t len, cap;
  uint64_t *opens;  // bit i % 64 of opens[i / 64]: buf[i] is a "("
  uint32_t *rank;   // rank[w]: how many "(" come before buf[64 * w]
  uint32_t *close;  // close[k]: where the k-th "(" (0: buf[0]) is closed
  size_t words, rankwords, closecap;  // the room in opens[], rank[], close[]
};

// Texts given by or to the host, one after another in buf, each followed by
// a 0 byte: the i-th ends at ends[i] (and the next starts after its 0).
struct texts {
  unsigned char *buf;
  size_t len, cap;
  size_t *ends;
  size_t n, capn;
};

// Where a command lies, for the report of its failure: its byte in a span's
// text (pc), or its element (e).
struct where {
  const el *e = nullptr;
  const unsigned char *pc = nullptr;
};

// The serializer's buffer, kept between calls, its table of remembered
// texts and its stack of work (see serialize.cpp).
struct memo;
struct serstate {
  unsigned char *arena;
  size_t arenacap;
  memo *memos;
  size_t memocap, nmemo;
  uint64_t gen;
  uintptr_t *work;
  size_t nwork, capwork;
};

// One interpreter: everything a run reads and changes. Hot loops keep the
// machine registers (ip, stack, zerostack, the pool) in locals and write
// them back here at one point (savestate in eval.cpp).
struct zstate {
  el *stack;      // data stack
  el *zerostack;  // open quotes while reading, continuations while running
  el *ip;         // the element about to run (counted)
  pool heap;
  el *carve, *carveend;  // the unused tail of the newest block
  block *blocks;         // newest first; the oldest is the small one
  uint64_t carved;       // elements handed out fresh from blocks in this run

  int mode, level;
  unsigned feat;  // levelfeatures[level]
  zorp_Alloc alloc;
  void *allocud;

  sink out, err;
  // The reason of the first write to the output that failed. A writer may
  // have failed long before the flush that reports it.
  int outerr;
  uint64_t outbytes;  // bytes passed to the output writer in this run
  // A write to the error writer failed since the diagnostic line being
  // written began (see errline): the rest of that line is given up.
  bool errfailed;

  runbuf *runbufs;  // every run's buffer, newest first
  // The bytes of those buffers, and the peak of those bytes and the
  // elements' (carved) together in this run, for zorp_stats.
  uint64_t runbytes, runpeak;

  // The list the last in-place join below level 3 was made on, whose chain
  // is known to be unshared up to `joinedto` (see chainend); null when
  // none. Forgotten wherever elements are released: they may be handed out
  // again.
  el *joined, *joinedto;

  // Limits and their meters. `left` is the units of work that may be spent
  // before the slow path (spendslow) is asked again, of a chunk of `chunk`.
  uint64_t steplimit, worklimit, outlimit;
  uint64_t stepsleft, work, left, chunk;
  bool metered;  // steps and work are counted in this run (see evaluate)
  std::atomic<int> stop;  // zorp_interrupt
  zorp_Pulse pulse;
  void *pulseud;
  zorp_Hook hook;
  void *hookud;

  // The run under way, to tell a call made from inside one of its
  // callbacks (refused) from one made after a callback left the run by a
  // longjmp or an exception (which reclaims it): see inrun in state.cpp.
  bool running;                       // a run began and has not ended by itself
  bool busy;                          // outside a run, a call that gives the allocator work
  const void *runthread;              // the thread it runs on (threadtag())
  const volatile uint64_t *calling;   // the mark of the callback being called, or null
  uint64_t nonce, runs;               // the marks' value in this run; runs begun

  std::jmp_buf *bailout;  // where error() ends the run
  int status;             // the zorp_Status error() ends it with
  char msg[320];          // zorp_message
  zorp_Error fault;       // zorp_error: the kind and place of the failure
  where here;             // the command running, in the loop that keeps it
  bool placing;           // that loop is running (see findplace in api.cpp)
  bool noplaces;          // zorp_setplaces(Z, 0): no second pass
  zorp_Stats stats;       // zorp_stats: what the last run did

  // What the first pass of a failing run left, set aside while findplace
  // runs it again with the host's writers and pulse taken away. The
  // allocator may leave that second pass: endrun then puts all of it back.
  struct {
    bool held;
    zorp_Error fault;
    int status;
    char msg[320];
    uint64_t stepsleft, work, outbytes, left, chunk, carved, runpeak;
    bool metered;
    sink out, err;
    zorp_Pulse pulse;
  } firstpass;

  // The stack in and out (stackio.cpp): the values pushed for the next run;
  // those the run under way was given, and below level 3 the copy of their
  // text that its spans read; whether the values left are handed over, and
  // those the last run handed over, top first.
  texts pushed, taken;
  unsigned char *vtext;
  size_t vcap;
  bool keepstack;
  texts kept;

  serstate ser;
  reader rd;
  progtext text;
};

inline bool warnatend(const zstate *S) { return S->feat & F_WARN; }
inline bool freeatend(const zstate *S) { return S->feat & F_FREEATEND; }
inline bool tracesteps(const zstate *S) { return S->feat & F_TRACE; }
inline bool checkcounts(const zstate *S) { return S->feat & F_CHECK; }
inline bool showcounts(const zstate *S) { return S->feat & F_COUNTS; }
inline bool printreleases(const zstate *S) { return S->feat & F_RELEASES; }
inline bool showflow(const zstate *S) { return S->feat & F_FLOW; }

// state.cpp: the allocator, the fatal-error exit and the meters.
void swapfirstpass(zstate *S);     // see zstate::firstpass
void putbackfirstpass(zstate *S);  // if it is held
void *zalloc(zstate *S, void *p, size_t osize, size_t nsize);  // null when it fails

// The host's callbacks, called through these alone: each marks the state as
// inside a callback while it runs (see inrun).
int callwriter(zstate *S, zorp_Writer w, void *ud, const void *p, size_t n);
ptrdiff_t callreader(zstate *S, void *buf, size_t cap);  // S->rd
int callhook(zstate *S);
void callpulse(zstate *S);
// An address unique to the calling thread while it lives.
const void *threadtag();
// Whether a call on S now comes from inside one of its own run's callbacks.
bool inrun(const zstate *S);
// The checks every call that may change S begins with: true when it must be
// refused, because it comes from inside S's run (the message says so); a run
// that a callback left is reclaimed first, so the call goes on as if that
// run had ended.
bool refused(zstate *S, const char *call);
// A call refused with ZORP_BADCALL: the message "<call>: <why>", and, outside
// a run, the failure zorp_error reports. Returns ZORP_BADCALL.
int badcall(zstate *S, const char *call, const char *why);
// Marks the start and the end of a run; endrun gives back what it held.
void beginrun(zstate *S);
void endrun(zstate *S);
// The same around a call outside a run that may call the allocator: its
// own calls on the state are refused as from inside a run.
void beginbusy(zstate *S);
inline void endbusy(zstate *S) {
  S->busy = false;
  S->calling = nullptr;
}
// Writes "Error: <errstr>" to the error writer and ends the run with
// ZORP_FAILED (with `status` from the second form).
[[noreturn]] void error(zstate *S, const char *errstr);
[[noreturn]] void fail(zstate *S, int status, const char *errstr);
// Ends the run with `status` and message `msg`, writing nothing.
[[noreturn]] void quit(zstate *S, int status, const char *msg);
// Notes the kind and place of the failure that is about to end the run
// (offset -1 and command -1 where there is none); quit() fills in a kind
// from the status where none was noted.
void setfault(zstate *S, int kind, int64_t offset, int32_t command, bool built);
// What the run has done so far, from the meters: the steps and the work
// where it is metered (see evaluate), else 0.
zorp_Stats runstats(const zstate *S);
// Notes the failure of a command: its kind (ZORP_E_UNKNOWN or
// ZORP_E_UNDERFLOW), its code point (cmd, or -1: the one at w) and where it
// lies: at w if given, else where the loop that ran it keeps it (see
// `here`), if it does.
void commandfault(zstate *S, int kind, int32_t cmd, where w = {});
// The limits and the pulse, when `left` is used up or too small for n.
void spendslow(zstate *S, uint64_t n);
[[noreturn]] void interrupted(zstate *S);
// Metered loops spend every unit; the others look only for an interrupt,
// at points every long run passes often (see eval.cpp).
inline void spend(zstate *S, uint64_t n = 1) {
  if (S->left < n) spendslow(S, n);
  S->left -= n;
}
inline void poll(zstate *S) {
  if (S->stop.load(std::memory_order_relaxed)) interrupted(S);
}

// output.cpp: the writers, and the failed-write reason.
// Notes a failed write to the output (err: its errno, 0 for none known)
// for flushout to report.
void wrotefail(zstate *S, int err);
// Passes n bytes to the sink, as the serializer drains its buffer; for the
// output, a failure is noted (wrotefail) and the output limit applies.
void emitslow(zstate *S, sink &k, const void *p, size_t n);
// A write to k's stream that failed: noted for the output (wrotefail), and
// for the error writer as errfailed.
void streamfailed(zstate *S, sink &k, int err);
inline void emit(zstate *S, sink &k, const void *p, size_t n) {
  if (k.f && !S->outlimit && n) {
    if (&k == &S->out) S->outbytes += n;
    if (std::fwrite(p, 1, n, k.f) != n) streamfailed(S, k, errno);
    return;
  }
  emitslow(S, k, p, n);
}
// Starts a diagnostic line (a trace line, the final stack, a "[free] "
// line) and says whether it may go on: a line that the error writer failed
// to take part of is not written further, which for a line that holds a
// text of exponential length would take as long as writing it.
inline void errline(zstate *S) { S->errfailed = false; }
inline bool errok(const zstate *S) { return !S->errfailed; }
void emits(zstate *S, sink &k, const char *s);
void emitc(zstate *S, sink &k, char c);
void emitf(zstate *S, sink &k, const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;
// Asks the output writer to pass its bytes on; a write error is fatal.
void flushout(zstate *S);
// Ends the run with ZORP_WRITEFAIL and "Could not write to standard output:
// <reason>": the reason of the first failed write, if one was noted, else
// err's.
[[noreturn]] void writefailed(zstate *S, int err);
// Asks a sink to pass its bytes on, whatever comes of it.
void flushsink(zstate *S, sink &k);

// store.cpp. The hot paths are inline below; their slow paths are there.
// Every operation that allocates or frees names the pool it works on: a
// loop that keeps a local copy of the state's `heap` must pass that copy,
// or the two would drift apart.
struct span {
  el *begin, *end;
};
// The sizes of the first block of elements and of the later ones.
constexpr size_t FIRST_BLOCK = 1 << 20, BLOCK = 4 << 20;
// The next batch of fresh elements, threaded through `next` (the last's is
// null), from the newest block or a new one; or error("Out of memory").
el *morefree_el(zstate *S);
// Frees every element at once, and gives back every block and the text;
// with keepfirst, a lone first block mapped from the system stays, empty,
// for the next run. resetelements: the same, but the program's text stays.
void resetstore(zstate *S, bool keepfirst = false);
void resetelements(zstate *S, bool keepfirst = false);
// An empty stack is a stack underflow where errmsg says so ("Stack
// underflow in " and the command).
[[noreturn]] void popfail(zstate *S, const el *top, const char *errmsg);
void release(zstate *S, el *e);

// run.cpp: the buffers of runs.
// Makes e, a character or a span of known length that nothing else holds,
// a run of the same text; false where e is neither.
bool startrun(zstate *S, el *e);
// A run of a copy of the n bytes at p, with count `refcount` and `next`.
el *newrun(zstate *S, pool &h, const unsigned char *p, size_t n, size_t refcount, el *next);
// Makes room in run e for n more bytes: its buffer at least doubles, so
// that appending costs O(1) a byte.
void growrun(zstate *S, el *e, size_t n);
// Appends n bytes to the text of run e, which nothing else holds.
inline void appendrun(zstate *S, el *e, const unsigned char *p, size_t n) {
  runbuf *r = e->run;
  if (r->len + n + RUN_ROOM > r->cap) {
    growrun(S, e, n);
    r = e->run;
  }
  // A short text 16 bytes at once: a run has room for them after its ")",
  // and so has each text a piece comes from (the program's, after its last
  // ")"; a run's; a character's, copied to 16 bytes of its own).
  if (n <= 16)
    std::memcpy(r->bytes() + r->len, p, 16);
  else
    std::memcpy(r->bytes() + r->len, p, n);
  r->len += n;
  r->bytes()[r->len] = ')';
}
// Cuts run e's text to its first n bytes.
void cutrun(el *e, size_t n);
// Gives back a run's buffer, as its element is freed.
void droprun(zstate *S, el *e);
void freeruns(zstate *S);  // every buffer at once, as resetstore frees elements

#if defined(__SANITIZE_ADDRESS__)
#define ZORP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORP_ASAN 1
#endif
#endif
#ifdef ZORP_ASAN
// Released elements stay poisoned until they are handed out again.
#include <sanitizer/asan_interface.h>
#define ZORP_POISON(p) ASAN_POISON_MEMORY_REGION((p), sizeof(el))
#define ZORP_UNPOISON(p) ASAN_UNPOISON_MEMORY_REGION((p), sizeof(el))
#else
#define ZORP_POISON(p) ((void)0)
#define ZORP_UNPOISON(p) ((void)0)
#endif

// A fresh element; the caller sets all four fields.
inline el *malloc_el(zstate *S, pool &h) {
  el *e = h.free;
  if (__builtin_expect(!e, 0)) e = morefree_el(S);
  ZORP_UNPOISON(e);
  h.free = e->next;
  return e;
}

inline void free_el(el *e, pool &h) {
  e->next = h.free;
  h.free = e;
  ZORP_POISON(e);
}

// A fresh element with its four fields set.
inline el *newel(zstate *S, pool &h, int32_t val, size_t refcount, el *next, el *inner) {
  el *e = malloc_el(S, h);
  e->val = val;
  e->refcount = refcount;
  e->next = next;
  e->inner = inner;
  return e;
}

inline void pushstack(zstate *S, el **s, el *e, pool &h) {
  if (e) e->refcount++;
  *s = newel(S, h, VAL_STACKEL, 1, *s, e);
}

// The top stack element of s, checked as popstack checks it. Only
// pushstack makes stack elements, each with count 1, and nothing but its
// stack links to one; so the fast loop (CHECK false) tests only for an
// empty stack. The checking loop, which the fast one is compared against,
// and everything else keep the whole test.
template <bool CHECK = true>
inline el *topstack(zstate *S, el *s, const char *errmsg) {
  if (!s || (CHECK && (s->val != VAL_STACKEL || s->refcount != 1))) popfail(S, s, errmsg);
  return s;
}

// Pops the top value; its count drops by the stack element's one.
template <bool CHECK = true>
inline el *popstack(zstate *S, el **s, const char *errmsg, pool &h) {
  el *top = topstack<CHECK>(S, *s, errmsg);
  el *v = top->inner;
  *s = top->next;
  free_el(top, h);
  if (v) v->refcount--;
  return v;
}

// Releases e, and what only it held, if nothing holds it. `h` is the pool
// the caller allocates from (the state's `heap` itself, or a local copy of
// it, which is written back around the release).
inline void checkfree(zstate *S, el *e, pool &h) {
  if (e && e->refcount == 0) {
    S->heap = h;
    release(S, e);
    h = S->heap;
  }
}

// Drops one holder of e (not null), releasing it if that was the last.
inline void unref(zstate *S, el *e, pool &h) {
  e->refcount--;
  checkfree(S, e, h);
}

// reader.cpp: reads the whole program through S->rd and leaves it at ip.
void readprogram(zstate *S);
// The reader's messages for a text that is not UTF-8 as it takes it, and
// for a ")" that closes nothing; the values a host pushes are checked with
// the same (see badvalue).
constexpr const char *BADFIRST = "UTF-8 input contains invalid first byte in character";
constexpr const char *BADNEXT = "UTF-8 input contains invalid subsequent byte in character";
constexpr const char *OVERLONG = "UTF-8 character has a non-shortest representation";
constexpr const char *UNMATCHED = "Unmatched )";
void freetext(zstate *S);  // gives back S->text
// Below level 3: the program at ip again, one span of the text read.
void textprogram(zstate *S);

inline unsigned popcount64(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
}

// The ")" that closes the "(" at p, from the tables: p's "(" is the k-th,
// k counted by rank and the bits of opens below it.
inline const unsigned char *matchof(const progtext &t, const unsigned char *p) {
  size_t i = static_cast<size_t>(p - t.buf), w = i >> 6;
  uint64_t below = t.opens[w] & ((uint64_t(1) << (i & 63)) - 1);
  return t.buf + t.close[t.rank[w] + popcount64(below)];
}

// The same, where a short quote is looked at rather than the tables: the
// eight bytes after the "(" at once where bytes are in little-endian
// order. The buffer has room for them after the ")" that ends the program.
inline const unsigned char *quoteend(const progtext &t, const unsigned char *p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  uint64_t x;
  std::memcpy(&x, p + 1, 8);
  // the first "(" or ")" (a zero byte of u), which is right (a borrow marks
  // only bytes above a zero)
  uint64_t u = (x | ones) ^ (0x29 * ones);
  uint64_t hit = (u - ones) & ~u & highs;
  if (hit) {
    const unsigned char *q = p + 1 + (__builtin_ctzll(hit) >> 3);
    if (*q == ')') return q;
  }
#else
  for (const unsigned char *q = p + 1; q < p + 9; q++) {
    if (*q == ')') return q;
    if (*q == '(') break;
  }
#endif
  return matchof(t, p);
}

// The end of the span whose text starts at s: a quote's contents, or the
// rest of a text, whose end is the first ")" at its own level.
inline const unsigned char *spanend(const progtext &t, const unsigned char *s) {
  if (s[-1] == '(') return quoteend(t, s - 1);
  while (*s != ')') s = *s == '(' ? matchof(t, s) + 1 : s + 1;
  return s;
}

// stackio.cpp. Appends a text to t; false when there is no memory.
bool addtext(zstate *S, texts &t, const void *p, size_t n);
void freetexts(zstate *S, texts &t);
// Where p[0, n) is no value's text, why (a sentence), and in *at where.
const char *badvalue(const unsigned char *p, size_t n, size_t *at);
// Puts the values of S->taken on the stack, the last on top, as quoting
// them in the program would leave them; dropvalues gives them back.
void givevalues(zstate *S);
void dropvalues(zstate *S);
// Hands the values on the stack to the host (S->kept), top first, and
// leaves the stack empty.
void handstack(zstate *S);

// eval.cpp: runs the program at ip; the status (0, or 1 after an unknown
// command). With a hook set, the hook is called before every step, with
// ip, stack and zerostack up to date; the run then goes through the loop
// that tests for diagnostics whatever the level, without the shortcuts of
// the fast loop: for a step view, and to check the fast loop against it
// (same bytes at levels 0-2).
int evaluate(zstate *S);
// Runs the program at ip as evaluate does below level 3 without a hook, in
// the loop that keeps the commands' places, with no end-of-run report.
int runplaced(zstate *S);

// serialize.cpp
void serialize(zstate *S, el *e, sink &k, fint stackdir);
// Below level 5: writes the text of e, which nothing holds, as serialize
// (e, k, 0) would, and releases it as checkfree would, in the same walk.
void serialize_release(zstate *S, el *e, sink &k);
// The plain text of e (no marks, no checks, nothing changed on the way)
// into k, for a step view; a writer may end it by a longjmp to S->bailout.
void serialize_plain(zstate *S, el *e, sink &k);
// The text of e as "S" prints it below level 3, into k, whatever the level;
// metered as the run is.
void serialize_value(zstate *S, el *e, sink &k);
// Gives back the serializer's buffers; not while a walk is under way.
void resetserializer(zstate *S);

}  // namespace zorp

// The public handles are the internal records.
struct zorp_State : zorp::zstate {};

#endif
