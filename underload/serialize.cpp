// Text form of element lists, and UTF-8 output.
#include <cstdlib>

#include "underload.h"

// Work still to do after a nested list ends is kept on an explicit stack
// rather than the call stack, so deep nesting and tall stacks print with
// constant call depth. An entry is an element with what remains of it
// encoded in the low bits of its (8-byte aligned) address.
enum : uintptr_t {
  AFTER_QUOTE = 0,    // write ")", check, go on at next
  AFTER_INNER = 1,    // check, go on at next (lazy cat, stack element)
  AFTER_BELOW = 2,    // stack form: the stack beneath is written, now "{" value
  AFTER_VALUE = 3,    // stack form: write "} " and end the list
  KIND_MASK = 7,
};

static uintptr_t *work;
static size_t nwork, capwork;

static void pushwork(el *x, uintptr_t kind) {
  if (nwork == capwork) {
    size_t cap = capwork ? capwork * 2 : 1024;
    void *p = std::realloc(work, cap * sizeof *work);
    if (!p) error("Out of memory");
    work = static_cast<uintptr_t *>(p);
    capwork = cap;
  }
  work[nwork++] = reinterpret_cast<uintptr_t>(x) | kind;
}

static inline void check(const el *x) {
  if (debuglevel > 4 && x->refcount == 0)
    error("Sanity check failed: This should be free by now");
}

void serialize(el *e, FILE *f, fint stackdir) { serialize_underload(e, f, stackdir); }

void serialize_underload(el *e, FILE *f, fint stackdir) {
  const size_t base = nwork;
  el *x = e;
  for (;;) {
  serialise_tco:
    while (x) {
      spend();
      if (debuglevel > 5) fprintf(f, "[%lu]", static_cast<unsigned long>(x->refcount));
      switch (x->val) {
        case VAL_QUOTE:
          putc_unlocked('(', f);
          if (x->inner) {
            pushwork(x, AFTER_QUOTE);
            x = x->inner;
            goto serialise_tco;
          }
          putc_unlocked(')', f);
          break;
        case VAL_LAZYCAT:
          if (x->inner) {
            pushwork(x, AFTER_INNER);
            x = x->inner;
            goto serialise_tco;
          }
          break;
        case VAL_STACKEL:
          if (stackdir) {
            // Bottom first: the stack beneath, then this value.
            pushwork(x, AFTER_BELOW);
            x = x->next;
            goto serialise_tco;
          }
          if (debuglevel > 6) fputs("[z]", f);
          if (x->inner) {
            pushwork(x, AFTER_INNER);
            x = x->inner;
            goto serialise_tco;
          }
          break;
        default:
          uniputc(x->val, f);
      }
      check(x);
      x = x->next;
    }
    if (nwork == base) return;
    uintptr_t w = work[--nwork];
    el *y = reinterpret_cast<el *>(w & ~KIND_MASK);
    switch (w & KIND_MASK) {
      case AFTER_QUOTE:
        putc_unlocked(')', f);
        check(y);
        x = y->next;
        break;
      case AFTER_INNER:
        check(y);
        x = y->next;
        break;
      case AFTER_BELOW:
        putc_unlocked('{', f);
        pushwork(y, AFTER_VALUE);
        x = y->inner;
        break;
      case AFTER_VALUE:
        fputs("} ", f);
        x = nullptr;
        break;
    }
  }
}

void uniputc(int32_t c, FILE *f) {
  if (c < 0) error("Attempt to output a negative-coded character");
  uint32_t u = static_cast<uint32_t>(c);
  int n;  // continuation bytes
  if (u <= 0x7F) {
    putc_unlocked(static_cast<int>(u), f);
    return;
  } else if (u <= 0x7FF) {
    putc_unlocked(static_cast<int>(0xC0 + (u >> 6)), f);
    n = 1;
  } else if (u <= 0xFFFF) {
    putc_unlocked(static_cast<int>(0xE0 + (u >> 12)), f);
    n = 2;
  } else if (u <= 0x1FFFFF) {
    putc_unlocked(static_cast<int>(0xF0 + (u >> 18)), f);
    n = 3;
  } else if (u <= 0x3FFFFFF) {
    putc_unlocked(static_cast<int>(0xF8 + (u >> 24)), f);
    n = 4;
  } else {
    putc_unlocked(static_cast<int>(0xFC + (u >> 30)), f);
    n = 5;
  }
  while (n--) putc_unlocked(static_cast<int>(0x80 + ((u >> (6 * n)) & 0x3F)), f);
}
