// Elements, reference counts and the two stack operations.
#include <cstdlib>

#include "underload.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZORP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORP_ASAN 1
#endif
#endif
#ifdef ZORP_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p) ASAN_POISON_MEMORY_REGION((p), sizeof(el))
#define UNPOISON(p) ASAN_UNPOISON_MEMORY_REGION((p), sizeof(el))
#else
#define POISON(p) ((void)0)
#define UNPOISON(p) ((void)0)
#endif

// Elements are carved from large blocks; released ones go on a free list
// threaded through `next`. This saves malloc's per-allocation header and
// keeps recently freed elements, which are hot in cache, first in line.
constexpr size_t BLOCK_ELS = 32767;  // with the header, one 1 MiB block

struct block {
  block *prev;
  el els[BLOCK_ELS];
};

static block *blocks;        // newest first
static el *freelist;         // released elements
static el *carve, *carveend; // unused tail of the newest block

el *malloc_el() {
  el *e = freelist;
  if (e) {
    UNPOISON(e);
    freelist = e->next;
    return e;
  }
  if (carve == carveend) {
    block *b = static_cast<block *>(std::malloc(sizeof(block)));
    if (!b) error("Out of memory");
    b->prev = blocks;
    blocks = b;
    carve = b->els;
    carveend = b->els + BLOCK_ELS;
  }
  return carve++;
}

void free_el(el *e) {
  e->next = freelist;
  freelist = e;
  POISON(e);
}

void resetstore() {
  while (blocks) {
    block *b = blocks;
    blocks = b->prev;
    std::free(b);
  }
  freelist = carve = carveend = nullptr;
  stack = zerostack = ip = nullptr;
}

void pushstack(el **s, el *e) {
  el *n = malloc_el();
  if (e) e->refcount++;
  n->inner = e;
  n->val = VAL_STACKEL;
  n->refcount = 1;
  n->next = *s;
  *s = n;
}

el *popstack(el **s, const char *errmsg) {
  el *top = *s;
  if (!top) error(errmsg);
  if (top->val != VAL_STACKEL) error("Internal error: Stack is not a stack");
  if (top->refcount != 1) error("Internal error: Overreferenced stack");
  el *v = top->inner;
  *s = top->next;
  free_el(top);
  if (v) v->refcount--;
  return v;
}

// Releases e if nothing holds it. The order is that of the plain recursion
// (mark, release the whole `next` side, then the `inner` side), but without
// using the call stack: an element whose inner side is still to be done is
// dead already, so it is itself the work-list node. Its `next` field links
// the pending nodes and its `inner` field is the link still to be lowered.
void checkfree(el *e) {
  el *pending = nullptr;
  for (;;) {
    while (e && e->refcount == 0) {
      e->refcount = 1;
      if (debuglevel > 5) {
        fputs("[free] ", stderr);
        serialize(e, stderr, 1);
        putc('\n', stderr);
      }
      el *n = e->next;
      if (e->inner) {
        e->next = pending;
        pending = e;
      } else {
        free_el(e);
      }
      if (n) n->refcount--;
      e = n;
    }
    if (!pending) return;
    el *p = pending;
    pending = p->next;
    e = p->inner;
    free_el(p);
    e->refcount--;
  }
}
