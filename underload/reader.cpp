// Program reader: the whole text through the state's reader into one
// buffer, checked (UTF-8, parentheses) and kept as text below level 3,
// decoded and built into elements from level 3 on; the program at ip.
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
  quit(S, ZORP_FAILED, msg);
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
  if (t.rank) zalloc(S, t.rank, t.words * sizeof(uint32_t), 0);
  if (t.close) zalloc(S, t.close, t.closecap * sizeof(uint32_t), 0);
  t = progtext{};
}

// Reads the whole text into S->text.buf[1, 1 + len) and returns the errno
// of a failed read, 0 for none. A reader that reports the end is not asked
// again: at a terminal it would wait for one more.
static int loadtext(zstate *S) {
  reader &r = S->rd;
  progtext &t = S->text;
  t.cap = 1 << 16;
  t.buf = static_cast<unsigned char *>(grow(S, nullptr, 0, t.cap));
  t.len = 0;
  while (r.fn) {
    if (t.cap - t.len < 1 + SLACK + 4096) {
      if (t.cap > SIZE_MAX / 2) fail(S, ZORP_NOMEM, "Out of memory");
      t.buf = static_cast<unsigned char *>(grow(S, t.buf, t.cap, 2 * t.cap));
      t.cap *= 2;
    }
    ptrdiff_t n = callreader(S, t.buf + 1 + t.len, t.cap - 2 - SLACK - t.len);
    if (n < 0) {
      std::memset(t.buf + 1 + t.len, 0, 1 + SLACK);
      return static_cast<int>(-n);
    }
    if (n == 0) r.fn = nullptr;
    t.len += static_cast<size_t>(n);
  }
  t.buf[0] = '(';
  std::memset(t.buf + 1 + t.len, 0, 1 + SLACK);  // looked at, never used
  return 0;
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
  int b = getbyte(S, r);
  if (b < 0x80) return b;
  int n = utf8follow(b);
  if (n < 0) error(S, "UTF-8 input contains invalid first byte in character");
  int32_t v = utf8first(b, n);
  for (int i = 0; i < n; i++) {
    int c = getbyte(S, r);
    if (c < 0 || (c & 0xC0) != 0x80) error(S, "UTF-8 input contains invalid subsequent byte in character");
    v = v * 64 + (c & 0x3F);
  }
  if (!utf8shortest(v, n)) error(S, "UTF-8 character has a non-shortest representation");
  return v;
}

static void readelements(zstate *S, int readerr) {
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
  if (n < 0) error(S, "UTF-8 input contains invalid first byte in character");
  int32_t v = utf8first(b, n);
  for (int i = 1; i <= n; i++) {
    int c = p[i];
    if (p + i == end && readerr) readfailed(S, readerr);
    if ((c & 0xC0) != 0x80) error(S, "UTF-8 input contains invalid subsequent byte in character");
    v = v * 64 + (c & 0x3F);
  }
  if (!utf8shortest(v, n)) error(S, "UTF-8 character has a non-shortest representation");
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

[[noreturn, gnu::noinline]] static void unmatched(const textcheck &k) { error(k.S, "Unmatched )"); }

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
static void readtext(zstate *S, int readerr) {
  progtext &t = S->text;
  unsigned char *buf = t.buf;
  const unsigned char *end = buf + 1 + t.len;
  buf[1 + t.len] = 0xFF;  // the end, which the check meets where it meets a fault
  t.words = (t.len + 2 + 63) / 64;
  uint64_t *opens = t.opens = static_cast<uint64_t *>(grow(S, nullptr, 0, t.words * sizeof(uint64_t)));
  uint32_t *rank = t.rank = static_cast<uint32_t *>(grow(S, nullptr, 0, t.words * sizeof(uint32_t)));
  size_t cap = t.closecap = 1024;
  uint32_t *close = t.close = static_cast<uint32_t *>(grow(S, nullptr, 0, cap * sizeof(uint32_t)));
  textcheck k{S, end, readerr};
  // cur: the open quote (0: buf[0]'s); n: the "(" so far, buf[0]'s with
  // them, which is also rank[] of the next block.
  size_t cur = 0, n = 1;
  // The bytes at the start of the next block that are checked already:
  // buf[0], open from the start, then the end of a character from the block
  // before.
  unsigned carry = 1;
  for (const unsigned char *b = buf;; b += 64) {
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
          if (cur == 0) unmatched(k);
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
      unsigned c = *p;
      if (c == '(') {
        if (n == cap) {
          close = growclose(k);
          cap *= 2;
        }
        close[n] = static_cast<uint32_t>(cur);
        cur = n++;
        m &= m - 1;
      } else if (c == ')') {
        if (cur == 0) unmatched(k);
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
  rank[0] = 0;  // buf[0] is the first "("
  buf[1 + t.len] = ')';
  if (readerr) readfailed(S, readerr);
  if (cur != 0) error(S, "Expected ) at end of input");
  close[0] = static_cast<uint32_t>(end - buf);
  if (t.len) {
    pool h = S->heap;
    el *e = newel(S, h, spanval(t.len), 1, nullptr, nullptr);
    S->heap = h;
    e->text = buf + 1;
    S->ip = e;
  }
}

void readprogram(zstate *S) {
  S->stack = S->ip = S->zerostack = nullptr;
  int readerr = loadtext(S);
  // Positions in the text are 32 bits: a longer text is made into elements.
  if (!tracesteps(S) && !S->hook && S->text.len <= UINT32_MAX - 2) {
    readtext(S, readerr);
  } else {
    readelements(S, readerr);
    freetext(S);
  }
}

}  // namespace zorp
