// Shared declarations of the interpreter: the element record, the machine
// state and the fatal-error exit.
#ifndef ZORP_UNDERLOAD_H
#define ZORP_UNDERLOAD_H

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

typedef uint_fast8_t fint;

// One element: a character of a program text, or one of three kinds below.
//
// `refcount` means, by the element's state:
// - live (the rule everywhere between operations): the number of `next`
//   links of non-stack elements, `inner` links and the global `ip` that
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
  struct tag_el *inner;  // contained list (null for a character)
} el;

enum : int32_t {
  VAL_LAZYCAT = -1,  // reads as inner's text, then continues at next
  VAL_QUOTE = -2,    // reads as "(" inner ")"
  VAL_STACKEL = -3,  // holds a value (inner) on a stack
};

enum lang_t { unknown = 0, underload = 1, underlambda = 2 };

extern lang_t lang;
extern int debuglevel;

// What each debug level shows. Every level includes those below it (4 adds
// nothing of its own); every diagnostic asks one of these.
inline bool warnatend() { return debuglevel > 0; }     // 1: a warning for values left
inline bool freeatend() { return debuglevel > 1; }     // 2: release the stack at the end
inline bool tracesteps() { return debuglevel > 2; }    // 3: a trace line per step, the final
                                                       //    stack, a newline after each "S"
inline bool checkcounts() { return debuglevel > 4; }   // 5: printing a dead element is fatal
inline bool showcounts() { return debuglevel > 5; }    // 6: count marks before elements
inline bool printreleases() { return debuglevel > 5; } // 6: a "[free] " line per release
inline bool showflow() { return debuglevel > 6; }      // 7: flow messages and "[z]" marks
extern el *stack;      // data stack
extern el *zerostack;  // open quotes while reading, continuations while running
extern el *ip;         // the element about to run (counted)

// The streams the program's output and the diagnostics go to: standard
// output and standard error, unless an embedding driver points them
// elsewhere.
extern FILE *outf, *errf;

// Writes "Error: <errstr>" to errf and ends the run with status 1.
[[noreturn]] void error(const char *errstr);
// Ends the run with `status`: exit (which flushes the streams), or, when an
// embedding driver has set `bailout`, a longjmp to it with 256 + status.
[[noreturn]] void quit(int status);
extern std::jmp_buf *bailout;

// The fuzzing build bounds each run: every step, every printed element and
// every byte of a copied text spends one unit of `fuel`.
#ifdef ZORP_FUZZ
extern uint64_t fuel;
inline void spend(uint64_t n = 1) {
  if (fuel < n) error("Out of fuel");
  fuel -= n;
}
#elif defined(ZORP_TICK)
// The browser build: every 65,536 units of work (the same units) the
// embedder's tick() runs, so that it can pass on output it holds back
// while a run goes on without writing.
extern uint32_t tickleft;
void tick();
inline void spend(uint64_t = 1) {
  if (--tickleft == 0) tick();
}
#else
inline void spend(uint64_t = 1) {}
#endif

// store.cpp. The hot paths are inline below; their slow paths are there.
// Every operation that allocates or frees names the pool it works on: a
// loop that keeps a local copy of `heap` must pass that copy, or the two
// would drift apart.
//
// The pool: released elements on a free list threaded through `next`, and
// the unused tail of the newest block. Loops that allocate a great deal
// (the reader, the evaluator) work on a local copy, which the compiler can
// keep in registers, and write it back to `heap` before any call that may
// allocate or free.
struct pool {
  el *free;
  el *carve, *end;
};
extern pool heap;
struct span {
  el *begin, *end;
};
span newblock_el();  // a fresh block, or error("Out of memory")
void resetstore();   // frees every element at once (for an embedding driver)
[[noreturn]] void popfail(const el *top, const char *errmsg);
void release(el *e);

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
inline el *malloc_el(pool &h) {
  if (el *e = h.free) {
    ZORP_UNPOISON(e);
    h.free = e->next;
    return e;
  }
  if (h.carve == h.end) {
    span s = newblock_el();
    h.carve = s.begin;
    h.end = s.end;
  }
  return h.carve++;
}

inline void free_el(el *e, pool &h) {
  e->next = h.free;
  h.free = e;
  ZORP_POISON(e);
}

// A fresh element with its four fields set.
inline el *newel(pool &h, int32_t val, size_t refcount, el *next, el *inner) {
  el *e = malloc_el(h);
  e->val = val;
  e->refcount = refcount;
  e->next = next;
  e->inner = inner;
  return e;
}

inline void pushstack(el **s, el *e, pool &h) {
  if (e) e->refcount++;
  *s = newel(h, VAL_STACKEL, 1, *s, e);
}

// The top stack element of s, checked as popstack checks it.
inline el *topstack(el *s, const char *errmsg) {
  if (!s || s->val != VAL_STACKEL || s->refcount != 1) popfail(s, errmsg);
  return s;
}

// Pops the top value; its count drops by the stack element's one.
inline el *popstack(el **s, const char *errmsg, pool &h) {
  el *top = topstack(*s, errmsg);
  el *v = top->inner;
  *s = top->next;
  free_el(top, h);
  if (v) v->refcount--;
  return v;
}

// Releases e, and what only it held, if nothing holds it. `h` is the pool
// the caller allocates from (`heap` itself, or a local copy of it, which is
// written back around the release).
inline void checkfree(el *e, pool &h) {
  if (e && e->refcount == 0) {
    heap = h;
    release(e);
    h = heap;
  }
}

// Drops one holder of e (not null), releasing it if that was the last.
inline void unref(el *e, pool &h) {
  e->refcount--;
  checkfree(e, h);
}

// interp.cpp
// The list the last in-place join below level 3 was made on, whose chain
// is known to be unshared up to a point (see chainend); null when none.
// Forgotten wherever elements are released: they may be handed out again.
extern el *joined;
void readprogram(FILE *f, const char *name);
int evaluate();
// When set, called before every step, with `ip`, `stack` and `zerostack` up
// to date. The run then goes through the loop that tests for diagnostics
// whatever the level, without the shortcuts of the fast loop: for a step
// view, and to check the fast loop against it (same bytes at levels 0-2).
extern void (*stephook)();
void flushout();  // flushes outf; a write error is fatal
// Notes a write to f that failed (errno tells why), for flushout to report.
void wrotefail(FILE *f);
extern int outerr;  // the errno wrotefail recorded, 0 for none

// serialize.cpp
void serialize(el *e, FILE *f, fint stackdir);
void serialize_underload(el *e, FILE *f, fint stackdir);
// Below level 5: writes the text of e, which nothing holds, as serialize
// (e, f, 0) would, and releases it as checkfree would, in the same walk.
void serialize_release(el *e, FILE *f);
void uniputc(int32_t c, FILE *f);
// Gives back the serializer's buffers (for an embedding driver); not while
// a walk is under way.
void resetserializer();

// embed.cpp: the run driver for embedding (the fuzz target, the browser
// build). Runs the program in prog[0, len) in language `mode` at debug
// level `level`, with the program's output going to `out` and the
// diagnostics to `err`, and returns the exit status the command-line
// interpreter would end with on the same program. A fatal error returns
// here rather than ending the process. Everything the run allocated is
// given back, and outf and errf point at stdout and stderr again, before
// it returns; `stephook` is used as the caller left it.
int runprogram(const void *prog, size_t len, lang_t mode, int level, FILE *out, FILE *err);

#endif
