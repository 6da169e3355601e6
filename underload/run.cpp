// Runs: the buffers of bytes that hold text built by joining below level 3
// (see the design note where VAL_RUN is defined, in underload.h).
#include <cstring>

#include "underload.h"
#include "utf8.h"

namespace zorp {

static size_t bufsize(size_t cap) { return sizeof(runbuf) + cap; }

// Puts r, just allocated or moved, in its place in the state's list.
static void relink(zstate *S, runbuf *r) {
  if (r->prev)
    r->prev->next = r;
  else
    S->runbufs = r;
  if (r->next) r->next->prev = r;
}

static runbuf *newbuf(zstate *S, size_t n) {
  size_t cap = n + RUN_ROOM < 32 ? 32 : n + RUN_ROOM;
  runbuf *r = static_cast<runbuf *>(zalloc(S, nullptr, 0, bufsize(cap)));
  if (!r) fail(S, ZORP_NOMEM, "Out of memory");
  r->prev = nullptr;
  r->next = S->runbufs;
  r->off = r->len = 0;
  r->cap = cap;
  relink(S, r);
  return r;
}

void growrun(zstate *S, el *e, size_t n) {
  runbuf *r = e->run;
  size_t need = r->len + n + RUN_ROOM, cap = 2 * r->cap > need ? 2 * r->cap : need;
  runbuf *q = static_cast<runbuf *>(zalloc(S, r, bufsize(r->cap), bufsize(cap)));
  if (!q) fail(S, ZORP_NOMEM, "Out of memory");
  q->cap = cap;
  relink(S, q);
  e->run = q;
}

static void put(runbuf *r, const unsigned char *p, size_t n) {
  std::memcpy(r->bytes() + r->len, p, n);
  r->len += n;
  r->bytes()[r->len] = ')';
}

el *newrun(zstate *S, pool &h, const unsigned char *p, size_t n, size_t refcount, el *next) {
  runbuf *r = newbuf(S, n);
  put(r, p, n);
  el *e = newel(S, h, VAL_RUN, refcount, next, nullptr);
  e->run = r;
  return e;
}

void cutrun(el *e, size_t n) {
  runbuf *r = e->run;
  r->len = r->off + n;
  r->bytes()[r->len] = ')';
}

void droprun(zstate *S, el *e) {
  runbuf *r = e->run;
  if (r->prev)
    r->prev->next = r->next;
  else
    S->runbufs = r->next;
  if (r->next) r->next->prev = r->prev;
  zalloc(S, r, bufsize(r->cap), 0);
}

void freeruns(zstate *S) {
  while (runbuf *r = S->runbufs) {
    S->runbufs = r->next;
    zalloc(S, r, bufsize(r->cap), 0);
  }
}

bool startrun(zstate *S, el *e) {
  int32_t v = e->val;
  unsigned char tmp[8];
  const unsigned char *p;
  size_t n;
  if (v >= 0) {
    p = tmp;
    tmp[0] = static_cast<unsigned char>(v);
    n = v < 0x80 ? 1 : static_cast<size_t>(utf8put(tmp, static_cast<uint32_t>(v)) - tmp);
  } else if (v < VAL_SPAN) {
    // a span of known length, which is short (one of unknown length is not
    // measured, which would take a walk of it)
    p = e->text;
    n = static_cast<size_t>(VAL_SPAN - v);
  } else {
    return false;
  }
  runbuf *r = newbuf(S, n + RUN_PIECE);
  put(r, p, n);
  e->val = VAL_RUN;
  e->run = r;
  return true;
}

}  // namespace zorp
