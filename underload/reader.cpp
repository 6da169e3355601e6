// Program reader: the whole text through the state's reader into one
// buffer, checked (UTF-8, parentheses) and kept as text below level 3,
// decoded and built into elements from level 3 on; the program at ip.
#include <cstring>

#include "underload.h"
#include "utf8.h"

namespace zorp {

// Room after the text: the ")" that ends it, and bytes that a look at
// eight bytes at a time may read beyond it.
constexpr size_t SLACK = 16;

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
    ptrdiff_t n = r.fn(r.ud, t.buf + 1 + t.len, t.cap - 2 - SLACK - t.len);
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

// The end of the run of ASCII bytes other than parentheses at p. Eight
// bytes at a time where bytes are in little-endian order: the text ends
// with a byte of 0x80 or more, which stops the run, and SLACK bytes follow.
static inline const unsigned char *plainrun(const unsigned char *p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  for (;;) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    // A zero byte of t where x has "(" or ")" (0x28, 0x29), a high bit
    // where x has a byte of 0x80 or more. The first marked byte is right:
    // a borrow marks only bytes above a zero.
    uint64_t t = (x | ones) ^ (0x29 * ones);
    uint64_t hit = ((t - ones) & ~t & highs) | (x & highs);
    if (hit) return p + (__builtin_ctzll(hit) >> 3);
    p += 8;
  }
#else
  while (*p < 0x80 && *p != '(' && *p != ')') p++;
  return p;
#endif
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
// element reader reports them, and the tables for matchof. While the check
// goes on, close[] is also the stack of open quotes: the entry of an open
// "(" holds the number of the one it is in, until its ")" comes.
static void readtext(zstate *S, int readerr) {
  progtext &t = S->text;
  unsigned char *buf = t.buf;
  const unsigned char *end = buf + 1 + t.len;
  buf[1 + t.len] = 0xFF;  // the end, which the check meets where it meets a fault
  t.words = (t.len + 2 + 63) / 64;
  uint64_t *opens = t.opens = static_cast<uint64_t *>(grow(S, nullptr, 0, t.words * sizeof(uint64_t)));
  std::memset(opens, 0, t.words * sizeof(uint64_t));
  opens[0] = 1;  // buf[0]
  size_t cap = t.closecap = 1024;
  uint32_t *close = t.close = static_cast<uint32_t *>(grow(S, nullptr, 0, cap * sizeof(uint32_t)));
  textcheck k{S, end, readerr};
  size_t cur = 0, n = 1;
  const unsigned char *p = buf + 1;
  for (;;) {
    p = plainrun(p);
    // Parentheses and characters of two bytes or more, one after another,
    // until ASCII comes again; the forms of two to four bytes here, the
    // others (and every fault) out of line.
    for (;;) {
      unsigned c = *p;
      if (c == '(') {
        size_t i = static_cast<size_t>(p - buf);
        opens[i >> 6] |= uint64_t(1) << (i & 63);
        if (n == cap) {
          close = growclose(k);
          cap *= 2;
        }
        close[n] = static_cast<uint32_t>(cur);
        cur = n++;
        p++;
      } else if (c == ')') {
        if (cur == 0) unmatched(k);
        size_t q = cur;
        cur = close[q];
        close[q] = static_cast<uint32_t>(p - buf);
        p++;
      } else if (c < 0x80) {
        break;
      } else if (c < 0xE0) {
        if (c >= 0xC2 && (p[1] & 0xC0) == 0x80)
          p += 2;
        else if (!(p = checkhigh(k, p)))
          goto done;
      } else if (c < 0xF0) {
        if ((p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 && (c > 0xE0 || p[1] >= 0xA0))
          p += 3;
        else if (!(p = checkhigh(k, p)))
          goto done;
      } else if (c < 0xF8 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 &&
                 (c > 0xF0 || p[1] >= 0x90)) {
        p += 4;
      } else if (!(p = checkhigh(k, p))) {
        goto done;
      }
    }
  }
done:
  buf[1 + t.len] = ')';
  if (readerr) readfailed(S, readerr);
  if (cur != 0) error(S, "Expected ) at end of input");
  close[0] = static_cast<uint32_t>(end - buf);
  uint32_t *rank = t.rank = static_cast<uint32_t *>(grow(S, nullptr, 0, t.words * sizeof(uint32_t)));
  uint32_t r = 0;
  for (size_t w = 0; w < t.words; w++) {
    rank[w] = r;
    r += popcount64(opens[w]);
  }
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
