// Text form of element lists, and UTF-8 output.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "underload.h"
#include "utf8.h"

namespace zorp {

// Work still to do after a nested list ends is kept on an explicit stack
// rather than the call stack, so deep nesting and tall stacks print with
// constant call depth. An entry is an element with what remains of it
// encoded in the low bits of its (8-byte aligned) address.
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
// doubling is a small graph whose text is exponentially long; where counts
// are neither shown nor checked, the text of a lazy cat or quote with more
// than one holder (memorable, below) is kept, from that element to the end
// of its list, the first time it is written, and copied the next times
// instead of walked again. No text changes while serialize runs, so a copy stays right for
// the whole call. Remembered texts are dropped when they would take more
// than MEMO_BYTES, and at the end of every call.
constexpr size_t MINBUF = 1 << 15, MEMO_BYTES = 64 << 20, MEMO_ENTRIES = 1 << 20;

struct outbuf {
  zstate *S;
  sink *k;
  unsigned char *base, *p, *end;  // the buffer, the write position, its end
  unsigned char *sent;            // what lies before this is with the stream
  size_t keep;                    // [base, base + keep) holds remembered texts
  size_t pending;                 // remembered texts still being written
  bool ending;                    // a fatal error is being reported (see send)
  bool dead;                      // the error writer failed: the walk is given up
  // The table of remembered texts could not grow: the walk goes on with
  // the texts it has, and does not ask again, which near the memory limit
  // would be once for every shared element written.
  bool nomemo;
};

// The buffer (arena, arenacap) is kept between calls, in the state's
// serstate, with the table and the stack of work.
struct memo {
  el *key;
  uint64_t gen;  // an entry of an older generation is an empty slot (64 bits: never wraps)
  size_t off, len;
};
constexpr size_t PENDING = SIZE_MAX;

static void drain(outbuf &o);

static void growwork(outbuf &o) {
  serstate &z = o.S->ser;
  size_t cap = z.capwork ? z.capwork * 2 : 1024;
  void *p = zalloc(o.S, z.work, z.capwork * sizeof *z.work, cap * sizeof *z.work);
  if (!p) {
    o.ending = true;
    drain(o);
    fail(o.S, ZORP_NOMEM, "Out of memory");
  }
  z.work = static_cast<uintptr_t *>(p);
  z.capwork = cap;
}

static inline void pushwork(outbuf &o, el *x, uintptr_t kind) {
  serstate &z = o.S->ser;
  if (z.nwork == z.capwork) growwork(o);
  z.work[z.nwork++] = reinterpret_cast<uintptr_t>(x) | kind;
}

// A write to the program's output that fails ends the run at once, with the
// report flushout would make: the walk does not go on writing into a stream
// that has failed, which for a text of exponential length would take as
// long as writing it. Looked at once per block handed on, not per byte.
// (Not while another fatal error is on its way out: that one is reported,
// as it would be with the stream sound.) A write to the error writer that
// fails gives up the walk (dead), and nothing more of it is written: the
// diagnostic line it belongs to ends there.
//
// A long text goes to the program's output in slices, with a look for an
// interrupt between them: one write of a text of many megabytes would
// keep the run from stopping for as long as the writer takes.
constexpr size_t SENDSLICE = 256 << 10;

static void send(outbuf &o, const unsigned char *p, size_t n);

// After a write that failed, to either writer.
[[gnu::noinline]] static void sendfailed(outbuf &o) {
  if (o.S->outerr && !o.ending && o.k == &o.S->out) writefailed(o.S, o.S->outerr);
  if (o.S->errfailed && o.k == &o.S->err) o.dead = true;
}

// One write, of any length; send cuts a long text for the program's
// output into slices first.
static inline void sendone(outbuf &o, const unsigned char *p, size_t n) {
  if (o.dead) return;
  emit(o.S, *o.k, p, n);
  if (__builtin_expect(o.S->outerr != 0 || o.S->errfailed, 0)) sendfailed(o);
}

[[gnu::noinline]] static void sendslices(outbuf &o, const unsigned char *p, size_t n) {
  if (o.k == &o.S->out && !o.ending)
    for (; n > SENDSLICE; p += SENDSLICE, n -= SENDSLICE) {
      sendone(o, p, SENDSLICE);
      poll(o.S);
    }
  sendone(o, p, n);
}

static inline void send(outbuf &o, const unsigned char *p, size_t n) {
  if (__builtin_expect(n > SENDSLICE, 0)) return sendslices(o, p, n);
  sendone(o, p, n);
}

// Where no meter counts the work, a long output looks for an interrupt at
// every buffer full it hands on, and before each long copy.
static inline void pollout(outbuf &o) {
  if (!o.S->metered && o.k == &o.S->out) poll(o.S);
}

// Hands everything written so far to the stream. Always inline: every walk
// ends with it, and a call costs a short text's write as much again.
[[gnu::always_inline]] static inline void drain(outbuf &o) {
  if (o.p > o.sent) send(o, o.sent, static_cast<size_t>(o.p - o.sent));
  o.sent = o.p;
}

static void forget(outbuf &o) {
  o.S->ser.gen++;
  o.S->ser.nmemo = 0;
  o.keep = o.pending = 0;
  drain(o);
  o.p = o.sent = o.base;
}

// Grows the buffer to hold `need` bytes beyond the write position.
static bool grow(outbuf &o, size_t need) {
  serstate &z = o.S->ser;
  size_t used = static_cast<size_t>(o.p - o.base);
  size_t cap = 2 * z.arenacap > used + need ? 2 * z.arenacap : used + need;
  void *q = zalloc(o.S, o.base, z.arenacap, cap);
  if (!q) return false;
  unsigned char *b = static_cast<unsigned char *>(q);
  o.p = b + used;
  o.sent = b + (o.sent - o.base);
  o.base = z.arena = b;
  o.end = b + cap;
  z.arenacap = cap;
  return true;
}

// Makes room for `need` more bytes (need <= MINBUF).
static void overflow(outbuf &o, size_t need) {
  pollout(o);
  drain(o);
  if (!o.pending) o.p = o.sent = o.base + o.keep;  // nothing else to keep
  if (static_cast<size_t>(o.end - o.p) >= need) return;
  if (static_cast<size_t>(o.p - o.base) + need > MEMO_BYTES || !grow(o, need)) forget(o);
}

static inline void put(outbuf &o, unsigned char c) {
  if (o.p == o.end) overflow(o, 1);
  *o.p++ = c;
}

static memo *findmemo(serstate &z, el *x) {
  memo *memos = z.memos;
  size_t memocap = z.memocap;
  uint64_t gen = z.gen;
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
  serstate &z = o.S->ser;
  memo *&memos = z.memos;
  size_t &memocap = z.memocap, &nmemo = z.nmemo;
  const uint64_t gen = z.gen;
  if (2 * (nmemo + 1) > memocap) {
    if (memocap >= MEMO_ENTRIES || o.nomemo) return false;
    size_t cap = memocap ? 2 * memocap : 1024;
    memo *t = static_cast<memo *>(zalloc(o.S, nullptr, 0, cap * sizeof(memo)));
    if (!t) {
      o.nomemo = true;
      return false;
    }
    std::memset(static_cast<void *>(t), 0, cap * sizeof(memo));
    for (size_t i = 0; i < memocap; i++)
      if (memos[i].gen == gen) {
        size_t j = (reinterpret_cast<uintptr_t>(memos[i].key) >> 5) & (cap - 1);
        while (t[j].gen == gen) j = (j + 1) & (cap - 1);
        t[j] = memos[i];
      }
    zalloc(o.S, memos, memocap * sizeof(memo), 0);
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
  memo *m = findmemo(o.S->ser, x);
  if (!m || m->len != PENDING) return;  // dropped meanwhile
  m->len = static_cast<size_t>(o.p - o.base) - m->off;
  if (m->off + m->len > o.keep) o.keep = m->off + m->len;
  o.pending--;
}

// Writes a remembered text again.
static void replay(outbuf &o, const memo *m, bool meter) {
  if (meter)
    spend(o.S, m->len);
  else
    pollout(o);
  size_t used = static_cast<size_t>(o.p - o.base);
  if (!o.pending || used + m->len > MEMO_BYTES) {
    // Nothing being remembered needs a copy: straight to the stream.
    drain(o);
    send(o, o.base + m->off, m->len);
    if (o.pending) forget(o);
    return;
  }
  if (static_cast<size_t>(o.end - o.p) < m->len) {
    drain(o);
    if (!grow(o, m->len)) {
      send(o, o.base + m->off, m->len);
      forget(o);
      return;
    }
  }
  std::memcpy(o.p, o.base + m->off, m->len);
  o.p += m->len;
}

// A long text, which nothing being remembered needs a copy of: straight to
// the writer. Out of line, so that the copy in putbytes, the common case,
// needs few registers.
[[gnu::noinline]] static void putlong(outbuf &o, const unsigned char *s, size_t n) {
  pollout(o);
  drain(o);
  send(o, s, n);
}

// Writes the n bytes of a span's text. A long one goes to the writer at
// once where nothing that is being remembered needs a copy in the buffer.
static void putbytes(outbuf &o, const unsigned char *s, size_t n) {
  if (!o.pending && n >= MINBUF) return putlong(o, s, n);
  while (n) {
    if (o.p == o.end) overflow(o, 1);
    size_t k = static_cast<size_t>(o.end - o.p);
    if (k > n) k = n;
    std::memcpy(o.p, s, k);
    o.p += k;
    s += k;
    n -= k;
  }
}

// The n bytes of a span's or a run's text, at t.
static inline void puttext(outbuf &o, const unsigned char *t, size_t n) {
  if (n <= 16 && o.end - o.p >= 16) {
    // 16 bytes at once: the program's text has room for them after the ")"
    // that ends the program, a run after its own ")", and this buffer
    // after o.p.
    std::memcpy(o.p, t, 16);
    o.p += n;
  } else {
    putbytes(o, t, n);
  }
}

static inline void openbuf(zstate *S, outbuf &o, sink &k) {
  serstate &z = S->ser;
  if (!z.arena) {
    z.arena = static_cast<unsigned char *>(zalloc(S, nullptr, 0, MINBUF));
    if (!z.arena) fail(S, ZORP_NOMEM, "Out of memory");
    z.arenacap = MINBUF;
  }
  o.S = S;
  o.k = &k;
  o.base = o.p = o.sent = z.arena;
  o.end = z.arena + z.arenacap;
  o.keep = o.pending = 0;
  o.ending = o.nomemo = o.dead = false;
  // Texts remembered by an earlier call (even one cut short by a fatal
  // error) are void.
  z.gen++;
  z.nmemo = 0;
}

static inline void closebuf(outbuf &o) {
  drain(o);
  serstate &z = o.S->ser;
  if (z.arenacap > MINBUF) {  // give a large buffer back
    zalloc(o.S, z.arena, z.arenacap, 0);
    z.arena = nullptr;
    z.arenacap = 0;
  }
}

static void puts_(outbuf &o, const char *s) {
  while (*s) put(o, static_cast<unsigned char>(*s++));
}

static void putcount(outbuf &o, size_t n) {
  char tmp[32];
  snprintf(tmp, sizeof tmp, "[%" PRIu64 "]", static_cast<uint64_t>(n));
  puts_(o, tmp);
}

[[noreturn]] static void fail(outbuf &o, const char *msg) {
  o.ending = true;
  drain(o);
  error(o.S, msg);
}

// The check made once an element has been written, where counts are checked.
static inline void check(outbuf &o, bool sane, const el *x) {
  if (sane && x->refcount == 0) fail(o, "Sanity check failed: This should be free by now");
}

// The forms of two bytes and more, for uniputc.
static void putlong(outbuf &o, uint32_t u) {
  if (o.end - o.p < 6) overflow(o, 6);  // room for the longest form
  o.p = utf8put(o.p, u);
}

// Writes code point c in UTF-8: the one place that encodes a character.
static inline void uniputc(int32_t c, outbuf &o) {
  if (c < 0) fail(o, "Attempt to output a negative-coded character");
  if (c < 0x80)
    put(o, static_cast<unsigned char>(c));
  else
    putlong(o, static_cast<uint32_t>(c));
}

void resetserializer(zstate *S) {
  serstate &z = S->ser;
  zalloc(S, z.arena, z.arenacap, 0);
  zalloc(S, z.memos, z.memocap * sizeof(memo), 0);
  zalloc(S, z.work, z.capwork * sizeof *z.work, 0);
  z = serstate{};
  z.gen = 1;
}

// The fields of an element during a walk, by its state:
//
//   state          refcount                inner                   next
//   shared         its count (> 1)         its inner list          its list
//   singly held    1; while threaded: the  its inner list; while   its list
//   and live       address of its inner    threaded: the element
//                  list (keptinner)        threaded before it
//   dying          0                       its inner list; while   its list
//                                          threaded: the element
//                                          threaded before it
//
// Threading: where counts are neither shown nor checked, a lazy cat or
// quote with a single holder needs no stack entry: the way back is threaded
// through the element itself while its inner list is written, and its
// fields are put back on the way out. Deep nesting and values joined many
// times over, such as a counter grown one "*" at a time, then print without
// memory beyond their own. Nothing can see the element meanwhile: nothing
// else holds it, and nothing reads a count.
//
// Dying: the walk of serialize_release (FREE) also releases the value as it
// is written. While it walks a part held by nothing else, each element is
// freed once written, and the count of what it links to is lowered at that
// moment; a list whose count stays above 0 is held elsewhere too and is
// written as usual, and everything below it as well. A dying quote or lazy
// cat threads the way back through itself (its count, 0, tells it from a
// threaded live element) and is freed when the walk comes back to it; its
// inner list is not needed back. Nothing else can see the dead elements,
// and nothing is allocated meanwhile, so no remembered text is disturbed.

// A live threaded element keeps the address of its inner list in its count
// field (never 0: only a non-empty inner list is threaded).
static inline void keepinner(el *y, el *in) { y->refcount = reinterpret_cast<uintptr_t>(in); }
static inline el *keptinner(const el *y) { return reinterpret_cast<el *>(y->refcount); }
static_assert(sizeof(size_t) >= sizeof(uintptr_t), "the count field holds an address");

// A lazy cat or quote held more than once: its text, to the end of its
// list, is remembered the first time and copied the next times.
static inline bool memorable(const el *x) {
  return x->refcount > 1 && (x->val == VAL_LAZYCAT || x->val == VAL_QUOTE);
}

// The walk, in two builds: one that tests the level for what it shows and
// checks, and FREE, which releases the value as it writes it and runs only
// where counts are neither shown nor checked. Its state is a local record
// that only the inline steps below see, so it lives in registers.
template <bool FREE, bool METER, bool QUIET>
struct walker {
  outbuf *o;
  el *x;          // the element to write next; null at the end of a list
  el *thread;     // the innermost threaded element
  bool dying;     // x, and the rest of its list, is held by nothing else
  bool marks, sane, zmarks, remember;  // the levels, fixed for the whole walk
  fint stackdir;
  pool h;
};

// A stack entry goes above the threaded elements, which are taken up again
// when it is done.
template <bool FREE, bool METER, bool QUIET>
static inline void push(walker<FREE, METER, QUIET> &w, el *y, uintptr_t kind) {
  if (w.thread) {
    pushwork(*w.o, w.thread, THREAD);
    w.thread = nullptr;
  }
  pushwork(*w.o, y, kind);
}

// Moves on from y, now written, to the next element of its list.
template <bool FREE, bool METER, bool QUIET>
static inline void leave(walker<FREE, METER, QUIET> &w, el *y) {
  w.x = y->next;
  if (FREE && w.dying) {
    free_el(y, w.h);
    if (w.x) w.dying = --w.x->refcount == 0;
  }
}

// Goes into `in`, the inner list of a dying element.
template <bool FREE, bool METER, bool QUIET>
static inline void enter(walker<FREE, METER, QUIET> &w, el *in) {
  w.x = in;
  w.dying = --in->refcount == 0;
}

// Writes y's inner list `in` next and comes back to y afterwards: through a
// thread where it can, else through an entry of the given kind.
template <bool FREE, bool METER, bool QUIET>
static inline void descend(walker<FREE, METER, QUIET> &w, el *y, el *in, uintptr_t after) {
  if (FREE && w.dying) {
    y->inner = w.thread;
    w.thread = y;
    enter(w, in);
    return;
  }
  if (w.remember && y->refcount == 1) {
    keepinner(y, in);
    y->inner = w.thread;
    w.thread = y;
  } else {
    push(w, y, after);
  }
  w.x = in;
}

// Writes y's inner list `in` next, with nothing of y's list left after it:
// the inner list simply takes over, unless y is still to be checked.
template <bool FREE, bool METER, bool QUIET>
static inline void takeover(walker<FREE, METER, QUIET> &w, el *y, el *in) {
  if (FREE && w.dying) {
    free_el(y, w.h);
    enter(w, in);
    return;
  }
  if ((!QUIET && w.sane) && y->refcount == 0) push(w, y, AFTER_INNER);
  w.x = in;
}

// The rest of x's list is remembered: writes it, and true. Otherwise starts
// remembering it if it can, and false.
template <bool FREE, bool METER, bool QUIET>
static inline bool recall(walker<FREE, METER, QUIET> &w) {
  if (const memo *m = findmemo(w.o->S->ser, w.x)) {
    if (m->len == PENDING) return false;  // inside its own text
    replay(*w.o, m, METER);
    w.x = nullptr;
    return true;
  }
  if (startmemo(*w.o, w.x)) push(w, w.x, MEMO_END);
  return false;
}

// Writes x and moves on: into its inner list or along its own.
template <bool FREE, bool METER, bool QUIET>
[[gnu::always_inline]] static inline void step(walker<FREE, METER, QUIET> &w) {
  outbuf &o = *w.o;
  el *x = w.x;
  if ((!QUIET && w.marks)) putcount(o, x->refcount);
  int32_t v = x->val;
  if (v >= 0) {
    if (METER) spend(o.S, v < 0x80 ? 1 : utf8size(static_cast<uint32_t>(v)));
    uniputc(v, o);
  } else if (v == VAL_QUOTE) {
    // The kinds tested in this order, the commonest first. Dying elements
    // are never remembered (their count is 0); testing that first also
    // keeps the releasing path short.
    if (w.remember && !(FREE && w.dying) && memorable(x) && recall(w)) return;
    if (METER) spend(o.S, 2);
    put(o, '(');
    if (el *in = x->inner) return descend(w, x, in, AFTER_QUOTE);
    put(o, ')');
  } else if (isspan(v)) {
    // None is remembered. The reader takes only the shortest form of each
    // character, which is the form uniputc writes: the text's bytes as
    // they are are what decoding its characters and encoding them again
    // would write.
    const unsigned char *t = x->text;
    size_t n = v < VAL_SPAN ? static_cast<size_t>(VAL_SPAN - v) : static_cast<size_t>(spanend(o.S->text, t) - t);
    if (METER) spend(o.S, n);
    puttext(o, t, n);
  } else if (v == VAL_LAZYCAT) {
    if (w.remember && !(FREE && w.dying) && memorable(x) && recall(w)) return;
    if (el *in = x->inner) return x->next ? descend(w, x, in, AFTER_INNER) : takeover(w, x, in);
  } else if (v == VAL_RUN) {
    // A run: bytes checked as the program's are, written as a span's.
    runbuf *r = x->run;
    size_t n = r->len - r->off;
    if (METER) spend(o.S, n);
    puttext(o, r->bytes() + r->off, n);
    if (FREE && w.dying) droprun(o.S, x);
  } else {  // VAL_STACKEL
    if (w.stackdir) {
      // Bottom first: the stack beneath, then this value.
      push(w, x, AFTER_BELOW);
      w.x = x->next;
      return;
    }
    if ((!QUIET && w.zmarks)) puts_(o, "[z]");
    if (el *in = x->inner) {
      push(w, x, AFTER_INNER);
      w.x = in;
      return;
    }
  }
  check(o, (!QUIET && w.sane), x);
  leave(w, x);
}

// Back from a threaded element: puts its fields back and goes on after it.
template <bool FREE, bool METER, bool QUIET>
static inline void resume(walker<FREE, METER, QUIET> &w) {
  el *y = w.thread;
  w.thread = y->inner;
  if (y->val == VAL_QUOTE) put(*w.o, ')');
  if (FREE && y->refcount == 0) {
    w.dying = true;
    leave(w, y);
    return;
  }
  y->inner = keptinner(y);
  y->refcount = 1;
  w.x = y->next;
  w.dying = false;
}

// Does what the top entry says; entries are made for live elements only.
template <bool FREE, bool METER, bool QUIET>
static inline void pop(walker<FREE, METER, QUIET> &w) {
  outbuf &o = *w.o;
  uintptr_t e = o.S->ser.work[--o.S->ser.nwork];
  el *y = reinterpret_cast<el *>(e & ~KIND_MASK);
  w.dying = false;
  w.x = nullptr;
  switch (e & KIND_MASK) {
    case AFTER_QUOTE:
      put(o, ')');
      check(o, (!QUIET && w.sane), y);
      w.x = y->next;
      break;
    case AFTER_INNER:
      check(o, (!QUIET && w.sane), y);
      w.x = y->next;
      break;
    case AFTER_BELOW:
      put(o, '{');
      push(w, y, AFTER_VALUE);
      w.x = y->inner;
      break;
    case AFTER_VALUE:
      put(o, '}');
      put(o, ' ');
      break;
    case MEMO_END:
      endmemo(o, y);
      break;
    case THREAD:
      w.thread = y;
      break;
  }
}

// A walk given up before its end (dead): the threaded elements, those of
// the walk and those kept in its entries, get their fields back, and the
// entries are dropped. A walk that releases never writes to the error
// writer, so no element is dying.
template <bool FREE, bool METER, bool QUIET>
static void abandon(walker<FREE, METER, QUIET> &w, size_t base) {
  serstate &z = w.o->S->ser;
  for (;;) {
    while (el *y = w.thread) {
      w.thread = y->inner;
      y->inner = keptinner(y);
      y->refcount = 1;
    }
    if (z.nwork == base) return;
    uintptr_t e = z.work[--z.nwork];
    if ((e & KIND_MASK) == THREAD) w.thread = reinterpret_cast<el *>(e & ~KIND_MASK);
  }
}

// QUIET: no count marks, no checks, no "[z]" (levels 0 to 4, and FREE);
// PLAIN: nor remembered texts and threads, for a text that may be cut off.
template <bool FREE, bool METER, bool QUIET, bool PLAIN = false>
[[gnu::noinline]] static void walk(zstate *S, el *e, sink &k, fint stackdir) {
  outbuf o;
  openbuf(S, o, k);
  const bool sane = !QUIET && checkcounts(S);
  const bool marks = !QUIET && showcounts(S), zmarks = !QUIET && showflow(S);
  walker<FREE, METER, QUIET> w{&o, e, nullptr, FREE, marks, sane, zmarks, !sane && !PLAIN, stackdir, S->heap};
  // A list has ended: the threaded elements are the innermost way back, then
  // the entries of this walk.
  const size_t base = S->ser.nwork;
  for (;;) {
    while (w.x) step(w);
    if (!FREE && o.dead) {
      abandon(w, base);
      break;
    }
    if (w.thread)
      resume(w);
    else if (S->ser.nwork > base)
      pop(w);
    else
      break;
  }
  if (FREE) S->heap = w.h;
  closebuf(o);
}

// Levels 0 to 4 show nothing of the counts. Only what "S" writes is work:
// a trace or a dump to the error stream is not the program's.
constexpr unsigned LOUD = F_CHECK | F_COUNTS | F_FLOW;

void serialize(zstate *S, el *e, sink &k, fint stackdir) {
  bool meter = S->metered && &k == &S->out;
  if (S->feat & LOUD)
    meter ? walk<false, true, false>(S, e, k, stackdir) : walk<false, false, false>(S, e, k, stackdir);
  else
    meter ? walk<false, true, true>(S, e, k, stackdir) : walk<false, false, true>(S, e, k, stackdir);
}

void serialize_release(zstate *S, el *e, sink &k) {
  if (S->metered)
    walk<true, true, true>(S, e, k, 0);
  else
    walk<true, false, true>(S, e, k, 0);
}

void serialize_plain(zstate *S, el *e, sink &k) { walk<false, false, true, true>(S, e, k, 0); }

void serialize_value(zstate *S, el *e, sink &k) {
  if (S->metered)
    walk<false, true, true>(S, e, k, 0);
  else
    walk<false, false, true>(S, e, k, 0);
}

}  // namespace zorp
