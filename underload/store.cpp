// Elements, reference counts and the two stack operations.
#include <cstdlib>

#include "underload.h"

el *malloc_el() {
  el *e = static_cast<el *>(std::malloc(sizeof(el)));
  if (!e) error("Out of memory");
  return e;
}

void free_el(el *e) { std::free(e); }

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
