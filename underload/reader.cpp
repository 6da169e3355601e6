// Program reader: the whole text through the state's reader into one
// buffer, checked as it comes (UTF-8, parentheses; reading stops at the
// first fault seen) and kept as text below level 3, decoded and built into
// elements from level 3 on; the program at ip.
#include <climits>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "underload.h"
#include "utf8.h"

namespace zorp {

// Room after the text: the ")" that ends it, and the rest of the last
// 64-byte block that the check reads whole (and the eight bytes a look at a
// short quote may read beyond the ")").
constexpr size_t SLACK = 64;

// Positions in the text are 32 bits below level 3: a longer text is made
// into elements.
constexpr size_t TEXTMAX = UINT32_MAX - 2;

// A failed read is not the end of the program: running what was read so
// far would report success for a truncated program. It is reported where
// the reader, going through what was read, first needs what the read did
// not bring, so that a fault in the text before it comes first, as when
// the text was decoded as it came.
[[noreturn]] static void readfailed(zstate *S, int err) {
  char msg[sizeof S->msg];
  snprintf(msg, sizeof msg, "%s: %s", S->rd.name, strerror(err));
  flushsink(S, S->out);
  emitf(S, S->err, "%s\n", msg);
  setfault(S, ZORP_E_READ, -1, -1, false);
  quit(S, ZORP_FAILED, msg);
}

// A fault in the text, at `at`: its offset in the program as written.
[[noreturn]] static void textfault(zstate *S, int kind, size_t at, const char *msg) {
  setfault(S, kind, static_cast<int64_t>(at), -1, false);
  error(S, msg);
}


// The "(" left open at the end of the text (whose parentheses are known
// to be unbalanced that way only): the last one, which a ")" at the end
// would close. No byte of a character beyond ASCII is a parenthesis.
[[noreturn]] static void unclosed(zstate *S) {
  const progtext &t = S->text;
  size_t depth = 0, i = t.len;
  while (i--) {
    unsigned char c = t.buf[1 + i];
    if (c == ')') {
      depth++;
    } else if (c == '(') {
      if (depth == 0) break;
      depth--;
    }
  }
  textfault(S, ZORP_E_UNCLOSED, i, "Expected ) at end of input");
}

static void *grow(zstate *S, void *p, size_t osize, size_t nsize) {
  void *q = zalloc(S, p, osize, nsize);
  if (!q) fail(S, ZORP_NOMEM, "Out of memory");
  return q;
}

void freetext(zstate *S) {
  progtext &t = S->text;
  if (t.buf) zalloc(S, t.buf, t.cap, 0);
  if (t.opens) zalloc(S, t.opens, t.words * sizeof(uint64_t), 0);
  if (t.rank) zalloc(S, t.rank, t.rankwords * sizeof(uint32_t), 0);
  if (t.close) zalloc(S, t.close, t.closecap * sizeof(uint32_t), 0);
  t = progtext{};
}

// ---- elements (from level 3 on)

// The element reader's place in the text. The byte after the text is 0xFF,
// which is not ASCII: the reader's test for an ASCII byte then also stops it
// at the end.
struct cursor {
  const unsigned char *p, *end;
  int readerr;
};

static inline int getbyte(zstate *S, cursor &r) {
  if (r.p < r.end) return *r.p++;
  if (r.readerr) readfailed(S, r.readerr);
  return -1;
}

// One character of RFC 2279 UTF-8 (1 to 6 bytes), or -1 at the end. Out of
// line: the reader's loop decodes ASCII itself and needs its registers.
[[gnu::noinline]] static int32_t unigetc(zstate *S, cursor &r) {
  size_t at = static_cast<size_t>(r.p - (S->text.buf + 1));
  int b = getbyte(S, r);
  if (b < 0x80) return b;
  int n = utf8follow(b);
  if (n < 0) textfault(S, ZORP_E_UNDECODABLE, at, BADFIRST);
  int32_t v = utf8first(b, n);
  for (int i = 0; i < n; i++) {
    int c = getbyte(S, r);
    if (c < 0 || (c & 0xC0) != 0x80) textfault(S, ZORP_E_UNDECODABLE, at, BADNEXT);
    v = v * 64 + (c & 0x3F);
  }
  if (!utf8shortest(v, n)) textfault(S, ZORP_E_UNDECODABLE, at, OVERLONG);
  return v;
}

// places: each character keeps its place (for the checking loop).
static void readelements(zstate *S, int readerr, bool places) {
  progtext &t = S->text;
  cursor r{t.buf + 1, t.buf + 1 + t.len, readerr};
  t.buf[1 + t.len] = 0xFF;
  // The loop keeps the input position, the open-quote stack and the pool in
  // locals and brings the state up to date around the slow paths.
  const unsigned char *p = r.p;
  el *open = nullptr;
  pool h = S->heap;
  el **working = &S->ip;
  for (;;) {
    const unsigned char *from = p;
    int32_t c;
    if (*p < 0x80) {
      c = *p++;
    } else {
      r.p = p;
      c = unigetc(S, r);
      p = r.p;
      if (c == -1) break;
    }
    if (c == ')') {
      if (!open) textfault(S, ZORP_E_UNMATCHED, static_cast<size_t>(p - 1 - (t.buf + 1)), UNMATCHED);
      el *q = popstack(S, &open, UNMATCHED, h);
      working = &q->next;
      continue;
    }
    // Set up field by field: through newel the reader's loop measured 7%
    // more instructions (the compiler keeps less in registers).
    el *e = malloc_el(S, h);
    e->val = c == '(' ? VAL_QUOTE : c;
    e->refcount = 1;
    e->next = nullptr;
    if (c == '(' || !places)
      e->inner = nullptr;
    else
      e->at = static_cast<uintptr_t>(from - t.buf);  // buf[0] is the buffer's "("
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
  if (open) unclosed(S);
}

// ---- text (below level 3)

// What the check's slow paths need, in memory: the loop's registers are
// for what it uses at every byte.
struct textcheck {
  zstate *S;
  const unsigned char *end;  // the byte after the text
  int readerr;
};

// Checks the character of two bytes or more at p, as unigetc decodes it,
// and returns the position after it, or null at `end`, the byte after the
// text (0xFF while the check runs).
[[gnu::noinline]] static const unsigned char *checkhigh(const textcheck &k, const unsigned char *p) {
  zstate *S = k.S;
  const unsigned char *end = k.end;
  int readerr = k.readerr;
  if (p == end) return nullptr;
  int b = *p;
  int n = utf8follow(b);
  size_t at = static_cast<size_t>(p - (S->text.buf + 1));
  if (n < 0) textfault(S, ZORP_E_UNDECODABLE, at, BADFIRST);
  int32_t v = utf8first(b, n);
  for (int i = 1; i <= n; i++) {
    int c = p[i];
    if (p + i == end && readerr) readfailed(S, readerr);
    if ((c & 0xC0) != 0x80) textfault(S, ZORP_E_UNDECODABLE, at, BADNEXT);
    v = v * 64 + (c & 0x3F);
  }
  if (!utf8shortest(v, n)) textfault(S, ZORP_E_UNDECODABLE, at, OVERLONG);
  return p + n + 1;
}

// The bytes of one 64-byte block of the buffer that the check stops at: bit
// i of op, cl, hi for "(", ")" and a byte of 0x80 or more at b[i].
struct blockmasks {
  uint64_t op, cl, hi;
};

static inline blockmasks classify(const unsigned char *b) {
#ifdef __SSE2__
  const __m128i lp = _mm_set1_epi8('('), rp = _mm_set1_epi8(')');
  __m128i x[4];
  for (int k = 0; k < 4; k++) x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 16 * k));
  // the masks of 16 bytes each, joined into 64 bits
  auto join = [](unsigned a, unsigned b, unsigned c, unsigned d) {
    return uint64_t(a | b << 16) | uint64_t(c | d << 16) << 32;
  };
  auto eq = [&](int k, __m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x[k], v))); };
  auto top = [&](int k) { return static_cast<unsigned>(_mm_movemask_epi8(x[k])); };
  return blockmasks{join(eq(0, lp), eq(1, lp), eq(2, lp), eq(3, lp)), join(eq(0, rp), eq(1, rp), eq(2, rp), eq(3, rp)),
                    join(top(0), top(1), top(2), top(3))};
#else
  blockmasks m{0, 0, 0};
  for (int i = 0; i < 64; i++) {
    unsigned c = b[i];
    m.op |= uint64_t(c == '(') << i;
    m.cl |= uint64_t(c == ')') << i;
    m.hi |= uint64_t(c >> 7) << i;
  }
  return m;
#endif
}

// The length of the character of two to four bytes at p, the forms checked
// inline, or 0 for any other (and for a fault). The four bytes at p (the
// text's end is followed by SLACK bytes) in one word, p[0] lowest: each
// form is its marks under a mask, and bits that are all zero only where it
// is longer than it needs to be.
static inline unsigned shortform(const unsigned char *p) {
  uint32_t x = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  if (p[0] < 0xE0) return (x & 0xC0E0) == 0x80C0 && (x & 0x1E) ? 2 : 0;
  if (p[0] < 0xF0) return (x & 0xC0C0F0) == 0x8080E0 && (x & 0x200F) ? 3 : 0;
  return (x & 0xC0C0C0F8) == 0x808080F0 && (x & 0x3007) ? 4 : 0;
}

// Whether every character that starts at a bit of m (bytes of 0x80 or more
// in the block at b) has a short form; carry is then the number of bytes
// of the next block that the last one takes.
static inline bool shortchars(const unsigned char *b, uint64_t m, unsigned &carry) {
  unsigned next = 0;
  while (m) {
    size_t i = static_cast<size_t>(__builtin_ctzll(m));
    unsigned len = shortform(b + i);
    if (!len) return false;
    // its continuation bytes start no character
    size_t j = i + len;
    if (j >= 64) {
      next = static_cast<unsigned>(j - 64);
      break;
    }
    m &= ~uint64_t(0) << j;
  }
  carry = next;
  return true;
}

// The ")" at buf[at] closes nothing.
[[noreturn, gnu::noinline]] static void unmatched(const textcheck &k, size_t at) {
  textfault(k.S, ZORP_E_UNMATCHED, at - 1, UNMATCHED);
}

// ---- reading, and the faults seen on the way

// What has been read is looked at as it comes, for the first fault that
// no later byte can undo: a byte that starts no character, a character whose
// bytes are all there and wrong, a ")" that closes nothing. Reading stops
// there (endless input then fails at once), and the check that follows
// reports the first fault of the text read, which is the first of the whole
// text, with the same message as if all of it had been read. `at` is where
// the next character starts (one cut off by the end of what was read is
// looked at again with the bytes that follow), `depth` the "(" open.
struct scanner {
  size_t at, depth;
};

// Looks at the character at t[i] of a text of len bytes: false for a
// fault, else true, with i moved past it, or left where it is when the
// text ends before the character does (*cut).
static inline bool scanchar(const unsigned char *t, size_t len, size_t &i, size_t &depth, bool *cut) {
  unsigned c = t[i];
  if (c < 0x80) {
    if (c == '(') {
      depth++;
    } else if (c == ')') {
      if (depth == 0) return false;
      depth--;
    }
    i++;
    return true;
  }
  int n = utf8follow(static_cast<int>(c));
  if (n < 0) return false;
  size_t have = len - i - 1 < static_cast<size_t>(n) ? len - i - 1 : static_cast<size_t>(n);
  int32_t v = utf8first(static_cast<int>(c), n);
  for (size_t k = 1; k <= have; k++) {
    if ((t[i + k] & 0xC0) != 0x80) return false;
    v = v * 64 + (t[i + k] & 0x3F);
  }
  if (have < static_cast<size_t>(n)) {
    *cut = true;  // the rest is still to come
    return true;
  }
  if (!utf8shortest(v, n)) return false;
  i += 1 + static_cast<size_t>(n);
  return true;
}

// Whether the text t[0, len) has such a fault at or after s.at. Blocks of
// 64 bytes with characters of the short forms only, as the check takes
// them; their parentheses at once where they cannot close more than is
// open.
static bool seesfault(scanner &s, const unsigned char *t, size_t len) {
  size_t i = s.at, depth = s.depth;
  unsigned carry = 0;  // bytes at i that end a character already looked at
  // Whole blocks, and the few bytes after them that their last character
  // may take.
  while (len - i >= 64 + 4) {
    blockmasks bm = classify(t + i);
    uint64_t from = ~uint64_t(0) << carry;
    unsigned next;
    if (shortchars(t + i, bm.hi & from, next)) {
      unsigned opens = popcount64(bm.op), closes = popcount64(bm.cl);
      if (closes <= depth) {
        depth += opens - closes;
      } else {
        for (uint64_t m = bm.op | bm.cl; m; m &= m - 1)
          if (bm.op >> __builtin_ctzll(m) & 1)
            depth++;
          else if (depth-- == 0)
            return true;
      }
      carry = next;
      i += 64;
      continue;
    }
    i += carry;
    carry = 0;
    bool cut = false;
    for (size_t stop = i + 64; i < stop && !cut;)
      if (!scanchar(t, len, i, depth, &cut)) return true;
  }
  i += carry;
  bool cut = false;
  while (i < len && !cut)
    if (!scanchar(t, len, i, depth, &cut)) return true;
  s.at = i;
  s.depth = depth;
  return false;
}

// close[] twice as large.
[[gnu::noinline]] static uint32_t *growclose(const textcheck &k) {
  progtext &t = k.S->text;
  t.close = static_cast<uint32_t *>(grow(k.S, t.close, t.closecap * sizeof(uint32_t), 2 * t.closecap * sizeof(uint32_t)));
  t.closecap *= 2;
  return t.close;
}

// The check of the text, in one pass, with the faults reported as the
// element reader reports them, and the tables for matchof. The text is
// taken in blocks of 64 bytes at buf + 64 * w, whose "(" are opens[w].
// While the check goes on, close[] is also the stack of open quotes: the
// entry of an open "(" holds the number of the one it is in, until its ")"
// comes.
//
// Most blocks have room in close[] for all their "(" and only characters of
// the short forms, checked first; their parentheses then come one after
// another, and the first fault in the block can only be an unmatched ")".
// Any other block (the last among them: the 0xFF at the end is no short
// form) has its parentheses and characters checked in the order of the
// text, so that the first fault in it is the one reported, and close[]
// grows only when a "(" needs it.
//
// The check runs as the text comes, on each block whose bytes, and the few
// after them that its last character may take, have all been read; the
// rest waits for the next read, and the last blocks for the end of the text.
struct checkpos {
  size_t b;       // the next block is at buf + b
  size_t cur, n;  // the open quote (0: buf[0]'s), and the "(" so far with
                  // buf[0]'s, which is also rank[] of the next block
  // The bytes at the start of the next block that are checked already:
  // buf[0], open from the start, then the end of a character from the block
  // before.
  unsigned carry;
};

// Room in opens[] and rank[] for `words` blocks.
static void growwords(zstate *S, size_t words) {
  progtext &t = S->text;
  if (words <= t.words) return;
  size_t w = 2 * t.words > words ? 2 * t.words : words;
  t.opens = static_cast<uint64_t *>(grow(S, t.opens, t.words * sizeof(uint64_t), w * sizeof(uint64_t)));
  t.words = w;
  t.rank = static_cast<uint32_t *>(grow(S, t.rank, t.rankwords * sizeof(uint32_t), w * sizeof(uint32_t)));
  t.rankwords = w;
}

// Checks the blocks read so far from c on; with `last`, all of them, to
// the end of the text.
static void checkblocks(zstate *S, checkpos &c, bool last, int readerr) {
  progtext &t = S->text;
  unsigned char *buf = t.buf;
  const unsigned char *end = buf + 1 + t.len;
  // The blocks to check in this call end before buf + stop.
  size_t stop;
  if (last) {
    buf[1 + t.len] = 0xFF;  // the end, which the check meets where it meets a fault
    stop = SIZE_MAX;
    growwords(S, (t.len + 2 + 63) / 64);
  } else {
    if (1 + t.len < 64 + 8) return;
    stop = 1 + t.len - 8 - 63;
    growwords(S, (stop + 63) / 64);
  }
  if (!t.close) {
    t.close = static_cast<uint32_t *>(grow(S, nullptr, 0, 1024 * sizeof(uint32_t)));
    t.closecap = 1024;
  }
  uint64_t *opens = t.opens;
  uint32_t *rank = t.rank;
  size_t cap = t.closecap;
  uint32_t *close = t.close;
  textcheck k{S, end, readerr};
  size_t cur = c.cur, n = c.n;
  unsigned carry = c.carry;
  const unsigned char *b = buf + c.b;
  for (; static_cast<size_t>(b - buf) < stop; b += 64) {
    size_t w = static_cast<size_t>(b - buf) >> 6;
    blockmasks bm = classify(b);
    opens[w] = bm.op;
    rank[w] = static_cast<uint32_t>(n);
    uint64_t from = ~uint64_t(0) << carry;
    if (cap - n >= 64 && shortchars(b, bm.hi & from, carry)) {
      uint32_t base = static_cast<uint32_t>(b - buf);
      for (uint64_t m = (bm.op | bm.cl) & from; m; m &= m - 1) {
        unsigned i = static_cast<unsigned>(__builtin_ctzll(m));
        if (bm.op >> i & 1) {
          close[n] = static_cast<uint32_t>(cur);
          cur = n++;
        } else {
          if (cur == 0) unmatched(k, base + i);
          size_t q = cur;
          cur = close[q];
          close[q] = base + i;
        }
      }
      continue;
    }
    carry = 0;
    for (uint64_t m = (bm.op | bm.cl | bm.hi) & from; m;) {
      unsigned i = static_cast<unsigned>(__builtin_ctzll(m));
      const unsigned char *p = b + i;
      unsigned ch = *p;
      if (ch == '(') {
        if (n == cap) {
          close = growclose(k);
          cap *= 2;
        }
        close[n] = static_cast<uint32_t>(cur);
        cur = n++;
        m &= m - 1;
      } else if (ch == ')') {
        if (cur == 0) unmatched(k, static_cast<size_t>(p - buf));
        size_t q = cur;
        cur = close[q];
        close[q] = static_cast<uint32_t>(p - buf);
        m &= m - 1;
      } else {
        if (unsigned len = shortform(p))
          p += len;
        else if (!(p = checkhigh(k, p)))
          goto done;
        // its continuation bytes start no character
        unsigned j = static_cast<unsigned>(p - b);
        if (j >= 64) {
          carry = j - 64;
          break;
        }
        m &= ~uint64_t(0) << j;
      }
    }
  }
done:
  c = checkpos{static_cast<size_t>(b - buf), cur, n, carry};
}

// Whether the bytes read after the blocks checked so far have a fault that
// the check will meet when it comes to them. Only the "(" open that their
// ")" could close matter: at most one per byte.
static bool tailfault(zstate *S, const checkpos &c) {
  const progtext &t = S->text;
  size_t at = c.b + c.carry - 1, depth = 0;  // in the text, from buf + 1
  if (at >= t.len) return false;
  for (size_t q = c.cur; q && depth <= t.len - at; q = t.close[q]) depth++;
  scanner s{at, depth};
  return seesfault(s, t.buf + 1, t.len);
}

// The most asked of the reader at once, so that what it brings is looked
// at (for faults, and for an interrupt) before it is asked for more.
constexpr size_t READMAX = size_t(1) << 20;

// Reads the text into S->text.buf[1, 1 + len), to its end or to the first
// fault seen, and returns the errno of a failed read, 0 for none. A reader
// that reports the end is not asked again: at a terminal it would wait for
// one more.
static int loadtext(zstate *S, checkpos *check) {
  reader &r = S->rd;
  progtext &t = S->text;
  t.cap = 1 << 16;
  t.buf = static_cast<unsigned char *>(grow(S, nullptr, 0, t.cap));
  t.buf[0] = '(';
  t.len = 0;
  scanner sc{0, 0};
  while (r.fn) {
    poll(S);  // a request made before the run, or while it reads
    if (t.cap - t.len < 1 + SLACK + 4096) {
      if (t.cap > SIZE_MAX / 2) fail(S, ZORP_NOMEM, "Out of memory");
      t.buf = static_cast<unsigned char *>(grow(S, t.buf, t.cap, 2 * t.cap));
      t.cap *= 2;
    }
    size_t room = t.cap - 2 - SLACK - t.len, ask = room < READMAX ? room : READMAX;
    ptrdiff_t n = callreader(S, t.buf + 1 + t.len, ask);
    // Not trusted: a count past the buffer would be taken as text that is
    // not there, and -n must be an errno value.
    if (n > static_cast<ptrdiff_t>(ask)) fail(S, ZORP_BADCALL, "Reader returned more bytes than it was asked for");
    if (n < -static_cast<ptrdiff_t>(INT_MAX)) fail(S, ZORP_BADCALL, "Reader returned a value out of range");
    if (n < 0) {
      poll(S);  // a wait for input given up when the run was asked to stop
      std::memset(t.buf + 1 + t.len, 0, 1 + SLACK);
      return static_cast<int>(-n);
    }
    if (n == 0) r.fn = nullptr;
    t.len += static_cast<size_t>(n);
    if (check && t.len > TEXTMAX) check = nullptr;  // made into elements: looked at from the start
    if (check) {
      checkblocks(S, *check, false, 0);
      if (tailfault(S, *check)) r.fn = nullptr;
    } else if (seesfault(sc, t.buf + 1, t.len)) {
      r.fn = nullptr;
    }
  }
  std::memset(t.buf + 1 + t.len, 0, 1 + SLACK);  // looked at, never used
  return 0;
}

// The text read whole: the last blocks checked, the tables finished, and
// the program made one span.
static void readtext(zstate *S, checkpos &c, int readerr) {
  checkblocks(S, c, true, readerr);
  progtext &t = S->text;
  unsigned char *buf = t.buf;
  t.rank[0] = 0;  // buf[0] is the first "("
  buf[1 + t.len] = ')';
  if (readerr) readfailed(S, readerr);
  if (c.cur != 0) unclosed(S);
  t.close[0] = static_cast<uint32_t>(1 + t.len);
  textprogram(S);
}

void textprogram(zstate *S) {
  const progtext &t = S->text;
  if (t.len) {
    pool h = S->heap;
    el *e = newel(S, h, spanval(t.len), 1, nullptr, nullptr);
    S->heap = h;
    e->text = t.buf + 1;
    S->ip = e;
  }
}

void readprogram(zstate *S) {
  S->stack = S->ip = S->zerostack = nullptr;
  checkpos c{0, 0, 1, 1};
  bool spans = !tracesteps(S) && !S->hook;
  int readerr = loadtext(S, spans ? &c : nullptr);
  if (spans && S->text.len <= TEXTMAX) {
    readtext(S, c, readerr);
  } else {
    readelements(S, readerr, tracesteps(S) || S->hook);
    freetext(S);
  }
}

}  // namespace zorp
