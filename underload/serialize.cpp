// Text form of element lists, and UTF-8 output.
#include <cstdlib>
#include <cstring>

#include "underload.h"

// Work still to do after a nested list ends is kept on an explicit stack
// rather than the call stack, so deep nesting and tall stacks print with
// constant call depth. An entry is an element with what remains of it
// encoded in the low bits of its (8-byte aligned) address.
//
// Below level 5, a lazy cat or quote with a single holder needs no entry:
// the way back is threaded through the element itself while its inner list
// is written (inner points to the element to return to, refcount keeps the
// inner list), and both fields are put back on the way out. Deep nesting
// and values joined many times over, such as a counter grown one "*" at a
// time, then print without memory beyond their own. Nothing can see the
// element meanwhile: counts are neither shown nor checked at these levels,
// and nothing else holds it.
enum : uintptr_t {
  AFTER_QUOTE = 0,  // write ")", check, go on at next
  AFTER_INNER = 1,  // check, go on at next (lazy cat, stack element)
  AFTER_BELOW = 2,  // stack form: the stack beneath is written, now "{" value
  AFTER_VALUE = 3,  // stack form: write "} " and end the list
  MEMO_END = 4,     // the list whose text is being remembered has ended
  THREAD = 5,       // the elements threaded above this entry start here
  KIND_MASK = 7,
};

// Bytes are gathered in a buffer and handed to the stream in blocks; all of
// them are passed on before serialize returns or ends the run, so what
// reaches the stream, and in what order, is as if written byte by byte.
//
// The same buffer remembers the text of shared structures. A value built by
// doubling is a small graph whose text is exponentially long; below level 5
// (where no count is shown or checked) the text of a lazy cat or quote with
// more than one holder is kept, from that element to the end of its list,
// the first time it is written, and copied the next times instead of walked
// again. No text changes while serialize runs, so a copy stays right for
// the whole call. Remembered texts are dropped when they would take more
// than MEMO_BYTES, and at the end of every call.
constexpr size_t MINBUF = 1 << 15, MEMO_BYTES = 64 << 20, MEMO_ENTRIES = 1 << 20;

struct outbuf {
  FILE *f;
  unsigned char *base, *p, *end;  // the buffer, the write position, its end
  unsigned char *sent;            // what lies before this is with the stream
  size_t keep;                    // [base, base + keep) holds remembered texts
  size_t pending;                 // remembered texts still being written
};

static unsigned char *arena;  // the buffer, kept between calls
static size_t arenacap;

struct memo {
  el *key;
  uint64_t gen;  // an entry of an older generation is an empty slot (64 bits: never wraps)
  size_t off, len;
};
constexpr size_t PENDING = SIZE_MAX;

static memo *memos;
static size_t memocap, nmemo;
static uint64_t gen = 1;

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

// Hands everything written so far to the stream.
static void drain(outbuf &o) {
  if (o.p > o.sent) fwrite(o.sent, 1, static_cast<size_t>(o.p - o.sent), o.f);
  o.sent = o.p;
}

static void forget(outbuf &o) {
  gen++;
  nmemo = 0;
  o.keep = o.pending = 0;
  drain(o);
  o.p = o.sent = o.base;
}

// Grows the buffer to hold `need` bytes beyond the write position.
static bool grow(outbuf &o, size_t need) {
  size_t used = static_cast<size_t>(o.p - o.base);
  size_t cap = 2 * arenacap > used + need ? 2 * arenacap : used + need;
  void *q = std::realloc(o.base, cap);
  if (!q) return false;
  unsigned char *b = static_cast<unsigned char *>(q);
  o.p = b + used;
  o.sent = b + (o.sent - o.base);
  o.base = arena = b;
  o.end = b + cap;
  arenacap = cap;
  return true;
}

// Makes room for `need` more bytes (need <= MINBUF).
static void overflow(outbuf &o, size_t need) {
  drain(o);
  if (!o.pending) o.p = o.sent = o.base + o.keep;  // nothing else to keep
  if (static_cast<size_t>(o.end - o.p) >= need) return;
  if (static_cast<size_t>(o.p - o.base) + need > MEMO_BYTES || !grow(o, need)) forget(o);
}

static inline void put(outbuf &o, unsigned char c) {
  if (o.p == o.end) overflow(o, 1);
  *o.p++ = c;
}

static memo *findmemo(el *x) {
  if (!memocap) return nullptr;
  size_t mask = memocap - 1;
  for (size_t i = (reinterpret_cast<uintptr_t>(x) >> 5) & mask;; i = (i + 1) & mask) {
    memo *m = &memos[i];
    if (m->gen != gen) return nullptr;
    if (m->key == x) return m;
  }
}

// Starts remembering x's text; false when the table cannot take it.
static bool startmemo(outbuf &o, el *x) {
  if (2 * (nmemo + 1) > memocap) {
    if (memocap >= MEMO_ENTRIES) return false;
    size_t cap = memocap ? 2 * memocap : 1024;
    memo *t = static_cast<memo *>(std::calloc(cap, sizeof(memo)));
    if (!t) return false;
    for (size_t i = 0; i < memocap; i++)
      if (memos[i].gen == gen) {
        size_t j = (reinterpret_cast<uintptr_t>(memos[i].key) >> 5) & (cap - 1);
        while (t[j].gen == gen) j = (j + 1) & (cap - 1);
        t[j] = memos[i];
      }
    std::free(memos);
    memos = t;
    memocap = cap;
  }
  size_t mask = memocap - 1, i = (reinterpret_cast<uintptr_t>(x) >> 5) & mask;
  while (memos[i].gen == gen) i = (i + 1) & mask;
  memos[i] = memo{x, gen, static_cast<size_t>(o.p - o.base), PENDING};
  nmemo++;
  o.pending++;
  return true;
}

static void endmemo(outbuf &o, el *x) {
  memo *m = findmemo(x);
  if (!m || m->len != PENDING) return;  // dropped meanwhile
  m->len = static_cast<size_t>(o.p - o.base) - m->off;
  if (m->off + m->len > o.keep) o.keep = m->off + m->len;
  o.pending--;
}

// Writes a remembered text again.
static void replay(outbuf &o, const memo *m) {
  spend(m->len);
  size_t used = static_cast<size_t>(o.p - o.base);
  if (!o.pending || used + m->len > MEMO_BYTES) {
    // Nothing being remembered needs a copy: straight to the stream.
    drain(o);
    fwrite(o.base + m->off, 1, m->len, o.f);
    if (o.pending) forget(o);
    return;
  }
  if (static_cast<size_t>(o.end - o.p) < m->len) {
    drain(o);
    if (!grow(o, m->len)) {
      fwrite(o.base + m->off, 1, m->len, o.f);
      forget(o);
      return;
    }
  }
  std::memcpy(o.p, o.base + m->off, m->len);
  o.p += m->len;
}

static void openbuf(outbuf &o, FILE *f) {
  if (!arena) {
    arena = static_cast<unsigned char *>(std::malloc(MINBUF));
    if (!arena) error("Out of memory");
    arenacap = MINBUF;
  }
  o.f = f;
  o.base = o.p = o.sent = arena;
  o.end = arena + arenacap;
  o.keep = o.pending = 0;
  // Texts remembered by an earlier call (even one cut short by a fatal
  // error in an embedding driver) are void.
  gen++;
  nmemo = 0;
}

static void closebuf(outbuf &o) {
  drain(o);
  if (arenacap > MINBUF) {  // give a large buffer back
    std::free(arena);
    arena = nullptr;
  }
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

// The level-5 check, made once an element has been written.
static inline void check(outbuf &o, bool sane, const el *x) {
  if (sane && x->refcount == 0) fail(o, "Sanity check failed: This should be free by now");
}

static void pututf8(outbuf &o, int32_t c) {
  if (c < 0) fail(o, "Attempt to output a negative-coded character");
  if (o.end - o.p < 6) overflow(o, 6);  // room for the longest form
  uint32_t u = static_cast<uint32_t>(c);
  unsigned char *q = o.p;
  int n;  // continuation bytes
  if (u <= 0x7F) {
    *q++ = static_cast<unsigned char>(u);
    n = 0;
  } else if (u <= 0x7FF) {
    *q++ = static_cast<unsigned char>(0xC0 + (u >> 6));
    n = 1;
  } else if (u <= 0xFFFF) {
    *q++ = static_cast<unsigned char>(0xE0 + (u >> 12));
    n = 2;
  } else if (u <= 0x1FFFFF) {
    *q++ = static_cast<unsigned char>(0xF0 + (u >> 18));
    n = 3;
  } else if (u <= 0x3FFFFFF) {
    *q++ = static_cast<unsigned char>(0xF8 + (u >> 24));
    n = 4;
  } else {
    *q++ = static_cast<unsigned char>(0xFC + (u >> 30));
    n = 5;
  }
  while (n--) *q++ = static_cast<unsigned char>(0x80 + ((u >> (6 * n)) & 0x3F));
  o.p = q;
}

void uniputc(int32_t c, FILE *f) {
  outbuf o;
  openbuf(o, f);
  pututf8(o, c);
  closebuf(o);
}

void serialize(el *e, FILE *f, fint stackdir) { serialize_underload(e, f, stackdir); }

void resetserializer() {
  std::free(arena);
  arena = nullptr;
  arenacap = 0;
  std::free(memos);
  memos = nullptr;
  memocap = nmemo = 0;
  std::free(work);
  work = nullptr;
  nwork = capwork = 0;
}

// The walk, in builds for the levels: PLAIN for levels 0 to 4, where no
// count is shown or checked, and one that tests the level for each of
// those. FREE (levels 0 to 4 only) also releases the value as it is written:
// see serialize_release.
//
// While FREE walks a part held by nothing else ("dying"), each element is
// freed once written, and the count of what it links to is lowered at that
// moment; a list whose count stays above 0 is held elsewhere too and is
// written as usual, and everything below it as well. A dying quote or lazy
// cat threads the way back through itself (its count, 0, tells it from a
// threaded live element, whose count field holds a pointer) and is freed
// when the walk comes back to it. Nothing else can see the dead elements,
// and nothing is allocated meanwhile, so no remembered text is disturbed.
template <bool PLAIN, bool FREE = false>
static void walk(el *e, FILE *f, fint stackdir) {
  static_assert(PLAIN || !FREE, "release while writing only where nothing checks counts");
  // The levels are fixed for the whole walk.
  const bool marks = !PLAIN && showcounts(), sane = !PLAIN && checkcounts();
  const bool zmarks = !PLAIN && showflow(), remember = !sane;
  outbuf o;
  openbuf(o, f);
  const size_t base = nwork;
  el *x = e;
  bool dying = FREE;  // x, and the rest of its list, is held by nothing else
  pool h = heap;
  // Moves on from y, now written, to the next element of its list.
  auto leave = [&](el *y) {
    x = y->next;
    if (FREE && dying) {
      free_el(y, h);
      if (x) dying = --x->refcount == 0;
    }
  };
  // Goes into `in`, the inner list of a dying element.
  auto enter = [&](el *in) {
    x = in;
    dying = --in->refcount == 0;
  };
  el *thread = nullptr;  // the innermost threaded element
  // A stack entry goes above the threaded elements, which are taken up
  // again when it is done.
  auto push = [&](el *y, uintptr_t kind) {
    if (thread) {
      pushwork(o, thread, THREAD);
      thread = nullptr;
    }
    pushwork(o, y, kind);
  };
  // Threads the way back through y, whose inner list `in` is written next.
  auto threadthrough = [&](el *y, el *in) {
    y->refcount = reinterpret_cast<uintptr_t>(in);
    y->inner = thread;
    thread = y;
  };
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
        if (remember && !(FREE && dying) && x->refcount > 1 && (v == VAL_LAZYCAT || v == VAL_QUOTE)) {
          if (const memo *m = findmemo(x)) {
            if (m->len != PENDING) {
              replay(o, m);  // the rest of this list, written before
              break;
            }
          } else if (startmemo(o, x)) {
            push(x, MEMO_END);
          }
        }
        switch (v) {
          case VAL_QUOTE:
            put(o, '(');
            if (x->inner) {
              el *in = x->inner;
              if (FREE && dying) {
                x->inner = thread;
                thread = x;
                enter(in);
                goto serialise_tco;
              }
              if (remember && x->refcount == 1)
                threadthrough(x, in);
              else
                push(x, AFTER_QUOTE);
              x = in;
              goto serialise_tco;
            }
            put(o, ')');
            break;
          case VAL_LAZYCAT:
            if (x->inner) {
              el *in = x->inner;
              if (FREE && dying) {
                if (x->next) {
                  x->inner = thread;
                  thread = x;
                } else {
                  free_el(x, h);
                }
                enter(in);
                goto serialise_tco;
              }
              if (x->next && remember && x->refcount == 1)
                threadthrough(x, in);
              else if (x->next || (sane && x->refcount == 0))
                push(x, AFTER_INNER);
              // Otherwise, at the end of a list with nothing left to check
              // afterwards, the inner list simply takes over.
              x = in;
              goto serialise_tco;
            }
            break;
          case VAL_STACKEL:
            if (stackdir) {
              // Bottom first: the stack beneath, then this value.
              push(x, AFTER_BELOW);
              x = x->next;
              goto serialise_tco;
            }
            if (zmarks) puts_(o, "[z]");
            if (x->inner) {
              push(x, AFTER_INNER);
              x = x->inner;
              goto serialise_tco;
            }
            break;
        }
      }
      check(o, sane, x);
      leave(x);
    }
    if (thread) {
      el *y = thread;
      thread = y->inner;
      if (FREE && y->refcount == 0) {
        if (y->val == VAL_QUOTE) put(o, ')');
        dying = true;
        leave(y);
        continue;
      }
      y->inner = reinterpret_cast<el *>(y->refcount);
      y->refcount = 1;
      if (y->val == VAL_QUOTE) put(o, ')');
      x = y->next;
      dying = false;
      continue;
    }
    if (nwork == base) break;
    // Entries are made for live elements only.
    dying = false;
    uintptr_t w = work[--nwork];
    el *y = reinterpret_cast<el *>(w & ~KIND_MASK);
    switch (w & KIND_MASK) {
      case AFTER_QUOTE:
        put(o, ')');
        check(o, sane, y);
        x = y->next;
        break;
      case AFTER_INNER:
        check(o, sane, y);
        x = y->next;
        break;
      case AFTER_BELOW:
        put(o, '{');
        push(y, AFTER_VALUE);
        x = y->inner;
        break;
      case AFTER_VALUE:
        put(o, '}');
        put(o, ' ');
        x = nullptr;
        break;
      case MEMO_END:
        endmemo(o, y);
        x = nullptr;
        break;
      case THREAD:
        thread = y;
        x = nullptr;
        break;
    }
  }
  if (FREE) heap = h;
  closebuf(o);
}

void serialize_underload(el *e, FILE *f, fint stackdir) {
  if (checkcounts())
    walk<false>(e, f, stackdir);
  else
    walk<true>(e, f, stackdir);
}

void serialize_release(el *e, FILE *f) { walk<true, true>(e, f, 0); }
