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
// Counting rule: the count of an element equals the number of `next` links of
// non-stack elements, `inner` links and the global `ip` that point at it; a
// stack element always has count 1 (its stack owns it).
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
extern el *stack;      // data stack
extern el *zerostack;  // open quotes while reading, continuations while running
extern el *ip;         // the element about to run (counted)

// Writes "Error: <errstr>" to stderr and ends the run with status 1.
[[noreturn]] void error(const char *errstr);
// Ends the run with `status`: exit (which flushes stdout), or, when an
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
#else
inline void spend(uint64_t = 1) {}
#endif

// store.cpp. The hot paths are inline below; their slow paths are there.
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
inline el *malloc_el(pool &h = heap) {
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

inline void free_el(el *e, pool &h = heap) {
  e->next = h.free;
  h.free = e;
  ZORP_POISON(e);
}

inline void pushstack(el **s, el *e, pool &h = heap) {
  el *n = malloc_el(h);
  if (e) e->refcount++;
  n->inner = e;
  n->val = VAL_STACKEL;
  n->refcount = 1;
  n->next = *s;
  *s = n;
}

// The top stack element of s, checked as popstack checks it.
inline el *topstack(el *s, const char *errmsg) {
  if (!s || s->val != VAL_STACKEL || s->refcount != 1) popfail(s, errmsg);
  return s;
}

// Pops the top value; its count drops by the stack element's one.
inline el *popstack(el **s, const char *errmsg, pool &h = heap) {
  el *top = topstack(*s, errmsg);
  el *v = top->inner;
  *s = top->next;
  free_el(top, h);
  if (v) v->refcount--;
  return v;
}

// Releases e, and what only it held, if nothing holds it. A loop that holds
// the pool in a local `h` passes it, to have it written back around the
// release.
inline void checkfree(el *e, pool &h = heap) {
  if (e && e->refcount == 0) {
    heap = h;
    release(e);
    h = heap;
  }
}

// interp.cpp
void readprogram(FILE *f, const char *name);
int evaluate();
void flushout();  // flushes stdout; a write error is fatal

// serialize.cpp
void serialize(el *e, FILE *f, fint stackdir);
void serialize_underload(el *e, FILE *f, fint stackdir);
// Below level 5: writes the text of e, which nothing holds, as serialize
// (e, f, 0) would, and releases it as checkfree would, in the same walk.
void serialize_release(el *e, FILE *f);
void uniputc(int32_t c, FILE *f);

#endif
