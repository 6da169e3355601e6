// Program reader: the text through the state's reader, decoded from UTF-8,
// built into the program list at ip.
#include <cstring>

#include "underload.h"
#include "utf8.h"

namespace zorp {

// The next byte after the buffer is used up: refills it, or -1 at the end.
// A reader that reports the end is not asked again: at a terminal it would
// wait for one more.
static int refill(zstate *S) {
  reader &r = S->rd;
  ptrdiff_t n = r.fn ? r.fn(r.ud, r.buf, INBUF) : 0;
  if (n < 0) {
    // A failed read is not the end of the program: running what was read
    // so far would report success for a truncated program.
    int err = static_cast<int>(-n);
    char msg[sizeof S->msg];
    snprintf(msg, sizeof msg, "%s: %s", r.name, strerror(err));
    flushsink(S, S->out);
    emitf(S, S->err, "%s\n", msg);
    quit(S, ZORP_FAILED, msg);
  }
  if (n == 0) r.fn = nullptr;
  r.p = r.buf;
  r.end = r.buf + n;
  r.buf[n] = 0xFF;
  if (n == 0) return -1;
  return *r.p++;
}

// One character of RFC 2279 UTF-8 (1 to 6 bytes) from the input buffer,
// refilled through the reader, or -1 at the end. Out of line: the reader's
// loop decodes ASCII itself and needs its registers.
[[gnu::noinline]] static int32_t unigetc(zstate *S) {
  reader &r = S->rd;
  int b = r.p < r.end ? *r.p++ : refill(S);
  if (b < 0x80) return b;
  int n = utf8follow(b);
  if (n < 0) error(S, "UTF-8 input contains invalid first byte in character");
  int32_t v = utf8first(b, n);
  for (int i = 0; i < n; i++) {
    int c = r.p < r.end ? *r.p++ : refill(S);
    if (c < 0 || (c & 0xC0) != 0x80) error(S, "UTF-8 input contains invalid subsequent byte in character");
    v = v * 64 + (c & 0x3F);
  }
  if (!utf8shortest(v, n)) error(S, "UTF-8 character has a non-shortest representation");
  return v;
}

void readprogram(zstate *S) {
  reader &r = S->rd;
  r.p = r.end = r.buf;
  r.buf[0] = 0xFF;
  S->stack = S->ip = S->zerostack = nullptr;
  // The loop keeps the input position, the open-quote stack and the pool in
  // locals and brings the state up to date around the slow paths.
  const unsigned char *p = r.p;
  el *open = nullptr;
  pool h = S->heap;
  el **working = &S->ip;
  for (;;) {
    int32_t c;
    if (*p < 0x80) {
      c = *p++;
    } else {
      r.p = p;
      c = unigetc(S);
      p = r.p;
      if (c == -1) break;
    }
    if (c == ')') {
      el *q = popstack(S, &open, "Unmatched )", h);
      working = &q->next;
      continue;
    }
    // Set up field by field: through newel the reader's loop measured 7%
    // more instructions (the compiler keeps less in registers).
    el *e = malloc_el(S, h);
    e->val = c == '(' ? VAL_QUOTE : c;
    e->refcount = 1;
    e->next = nullptr;
    e->inner = nullptr;
    *working = e;
    if (c == '(') {
      pushstack(S, &open, e, h);
      working = &e->inner;
    } else {
      working = &e->next;
    }
  }
  S->heap = h;
  S->zerostack = open;
  if (open) error(S, "Expected ) at end of input");
}

}  // namespace zorp
