// Text form of element lists, and UTF-8 output.
#include <cstdlib>
#include <cstring>

#include "underload.h"

// Work still to do after a nested list ends is kept on an explicit stack
// rather than the call stack, so deep nesting and tall stacks print with
// constant call depth. An entry is an element with what remains of it
// encoded in the low bits of its (8-byte aligned) address.
enum : uintptr_t {
  AFTER_QUOTE = 0,  // write ")", check, go on at next
  AFTER_INNER = 1,  // check, go on at next (lazy cat, stack element)
  AFTER_BELOW = 2,  // stack form: the stack beneath is written, now "{" value
  AFTER_VALUE = 3,  // stack form: write "} " and end the list
  KIND_MASK = 7,
};

// Bytes are gathered here and handed to the stream in blocks; everything
// gathered is passed on before serialize returns or ends the run, so what
// reaches the stream, and in what order, is as if written byte by byte.
struct outbuf {
  FILE *f;
  unsigned char *p, *end;
  unsigned char buf[1 << 15];
};

static void drain(outbuf &o);

static uintptr_t *work;
static size_t nwork, capwork;

static void growwork(outbuf &o) {
  size_t cap = capwork ? capwork * 2 : 1024;
  void *p = std::realloc(work, cap * sizeof *work);
  if (!p) {
    drain(o);
    error("Out of memory");
  }
  work = static_cast<uintptr_t *>(p);
  capwork = cap;
}

static inline void pushwork(outbuf &o, el *x, uintptr_t kind) {
  if (nwork == capwork) growwork(o);
  work[nwork++] = reinterpret_cast<uintptr_t>(x) | kind;
}

static void drain(outbuf &o) {
  size_t n = static_cast<size_t>(o.p - o.buf);
  if (n) fwrite(o.buf, 1, n, o.f);
  o.p = o.buf;
}

static inline void put(outbuf &o, unsigned char c) {
  if (o.p == o.end) drain(o);
  *o.p++ = c;
}

static void puts_(outbuf &o, const char *s) {
  while (*s) put(o, static_cast<unsigned char>(*s++));
}

static void putcount(outbuf &o, size_t n) {
  char tmp[32];
  snprintf(tmp, sizeof tmp, "[%lu]", static_cast<unsigned long>(n));
  puts_(o, tmp);
}

[[noreturn]] static void fail(outbuf &o, const char *msg) {
  drain(o);
  error(msg);
}

static void pututf8(outbuf &o, int32_t c) {
  if (c < 0) fail(o, "Attempt to output a negative-coded character");
  uint32_t u = static_cast<uint32_t>(c);
  int n;  // continuation bytes
  if (u <= 0x7F) {
    put(o, static_cast<unsigned char>(u));
    return;
  } else if (u <= 0x7FF) {
    put(o, static_cast<unsigned char>(0xC0 + (u >> 6)));
    n = 1;
  } else if (u <= 0xFFFF) {
    put(o, static_cast<unsigned char>(0xE0 + (u >> 12)));
    n = 2;
  } else if (u <= 0x1FFFFF) {
    put(o, static_cast<unsigned char>(0xF0 + (u >> 18)));
    n = 3;
  } else if (u <= 0x3FFFFFF) {
    put(o, static_cast<unsigned char>(0xF8 + (u >> 24)));
    n = 4;
  } else {
    put(o, static_cast<unsigned char>(0xFC + (u >> 30)));
    n = 5;
  }
  while (n--) put(o, static_cast<unsigned char>(0x80 + ((u >> (6 * n)) & 0x3F)));
}

void uniputc(int32_t c, FILE *f) {
  outbuf o;
  o.f = f;
  o.p = o.buf;
  o.end = o.buf + sizeof o.buf;
  pututf8(o, c);
  drain(o);
}

void serialize(el *e, FILE *f, fint stackdir) { serialize_underload(e, f, stackdir); }

void serialize_underload(el *e, FILE *f, fint stackdir) {
  // The levels are fixed for the whole walk.
  const bool marks = debuglevel > 5, sane = debuglevel > 4, zmarks = debuglevel > 6;
  outbuf o;
  o.f = f;
  o.p = o.buf;
  o.end = o.buf + sizeof o.buf;
  const size_t base = nwork;
  el *x = e;
  for (;;) {
  serialise_tco:
    while (x) {
      spend();
      if (marks) putcount(o, x->refcount);
      int32_t v = x->val;
      if (v >= 0) {
        if (v < 0x80)
          put(o, static_cast<unsigned char>(v));
        else
          pututf8(o, v);
      } else {
        switch (v) {
          case VAL_QUOTE:
            put(o, '(');
            if (x->inner) {
              pushwork(o, x, AFTER_QUOTE);
              x = x->inner;
              goto serialise_tco;
            }
            put(o, ')');
            break;
          case VAL_LAZYCAT:
            if (x->inner) {
              // At the end of a list, with nothing left to check afterwards,
              // the inner list simply takes over.
              if (x->next || (sane && x->refcount == 0)) pushwork(o, x, AFTER_INNER);
              x = x->inner;
              goto serialise_tco;
            }
            break;
          case VAL_STACKEL:
            if (stackdir) {
              // Bottom first: the stack beneath, then this value.
              pushwork(o, x, AFTER_BELOW);
              x = x->next;
              goto serialise_tco;
            }
            if (zmarks) puts_(o, "[z]");
            if (x->inner) {
              pushwork(o, x, AFTER_INNER);
              x = x->inner;
              goto serialise_tco;
            }
            break;
        }
      }
      if (sane && x->refcount == 0) fail(o, "Sanity check failed: This should be free by now");
      x = x->next;
    }
    if (nwork == base) break;
    uintptr_t w = work[--nwork];
    el *y = reinterpret_cast<el *>(w & ~KIND_MASK);
    switch (w & KIND_MASK) {
      case AFTER_QUOTE:
        put(o, ')');
        if (sane && y->refcount == 0) fail(o, "Sanity check failed: This should be free by now");
        x = y->next;
        break;
      case AFTER_INNER:
        if (sane && y->refcount == 0) fail(o, "Sanity check failed: This should be free by now");
        x = y->next;
        break;
      case AFTER_BELOW:
        put(o, '{');
        pushwork(o, y, AFTER_VALUE);
        x = y->inner;
        break;
      case AFTER_VALUE:
        put(o, '}');
        put(o, ' ');
        x = nullptr;
        break;
    }
  }
  drain(o);
}
