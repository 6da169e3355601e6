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
typedef struct tag_el {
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

// The fuzzing build bounds each run: every step and every printed element
// spends one unit of `fuel`.
#ifdef ZORP_FUZZ
extern uint64_t fuel;
inline void spend() {
  if (fuel == 0) error("Out of fuel");
  fuel--;
}
#else
inline void spend() {}
#endif

// store.cpp
el *malloc_el();
void free_el(el *e);
void resetstore();  // frees every element at once (for an embedding driver)
void pushstack(el **s, el *e);
el *popstack(el **s, const char *errmsg);
void checkfree(el *e);

// interp.cpp
void readprogram(FILE *f, const char *name);
int evaluate();
void flushout();  // flushes stdout; a write error is fatal

// serialize.cpp
void serialize(el *e, FILE *f, fint stackdir);
void serialize_underload(el *e, FILE *f, fint stackdir);
void uniputc(int32_t c, FILE *f);

#endif
