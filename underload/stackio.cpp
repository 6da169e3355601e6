// The stack in and out: values the host gives a run before it starts, and
// the values a run leaves, handed to the host as texts.
#include <cstring>

#include "underload.h"
#include "utf8.h"

namespace zorp {

void freetexts(zstate *S, texts &t) {
  if (t.buf) zalloc(S, t.buf, t.cap, 0);
  if (t.ends) zalloc(S, t.ends, t.capn * sizeof *t.ends, 0);
  t = texts{};
}

// Room for n more bytes and one more text; false when there is no memory.
static bool roomfor(zstate *S, texts &t, size_t n) {
  if (t.n == t.capn) {
    size_t cap = t.capn ? 2 * t.capn : 8;
    void *p = zalloc(S, t.ends, t.capn * sizeof *t.ends, cap * sizeof *t.ends);
    if (!p) return false;
    t.ends = static_cast<size_t *>(p);
    t.capn = cap;
  }
  if (t.cap - t.len < n) {
    if (n > SIZE_MAX / 2 - t.len) return false;
    size_t cap = t.cap ? t.cap : 256;
    while (cap - t.len < n) cap *= 2;
    void *p = zalloc(S, t.buf, t.cap, cap);
    if (!p) return false;
    t.buf = static_cast<unsigned char *>(p);
    t.cap = cap;
  }
  return true;
}

bool addtext(zstate *S, texts &t, const void *p, size_t n) {
  if (!roomfor(S, t, n + 1)) return false;
  if (n) std::memcpy(t.buf + t.len, p, n);
  t.len += n;
  t.ends[t.n++] = t.len;
  t.buf[t.len++] = 0;
  return true;
}

// Where a value's text is not one, the reason, and in *at the byte it is
// at; null where it is. The rules are the reader's: UTF-8 of one to six
// bytes in its shortest form, and parentheses that match.
const char *badvalue(const unsigned char *p, size_t n, size_t *at) {
  size_t depth = 0, open = 0;
  for (size_t i = 0; i < n;) {
    int b = p[i];
    if (b < 0x80) {
      if (b == '(' && depth++ == 0) open = i;
      if (b == ')' && depth-- == 0) {
        *at = i;
        return UNMATCHED;
      }
      i++;
      continue;
    }
    *at = i;
    int k = utf8follow(b);
    if (k < 0) return BADFIRST;
    int32_t v = utf8first(b, k);
    for (int j = 1; j <= k; j++) {
      if (i + j >= n || (p[i + j] & 0xC0) != 0x80) return BADNEXT;
      v = v * 64 + (p[i + j] & 0x3F);
    }
    if (!utf8shortest(v, k)) return OVERLONG;
    i += static_cast<size_t>(k) + 1;
  }
  if (depth) {
    *at = open;
    return "Unclosed (";
  }
  return nullptr;
}

// ---- the values on the stack, as the reader would make a quote's contents

// From level 3 on (or with a hook, v null): one element per character,
// which has no place in the program. Below level 3: each run of the text
// between parentheses is one span, and each quote an element. The spans
// read the copy v of the text (v[i] is p[i]) in which every parenthesis is
// a ")", where a span's text ends; no span there has a "(" before it, so
// none is taken for a quote's contents, whose end the tables of the
// program's text would be asked for.
static el *valueof(zstate *S, pool &h, const unsigned char *p, const unsigned char *end, const unsigned char *v) {
  el *head = nullptr, **working = &head, *open = nullptr;
  while (p < end) {
    int c = *p;
    if (c == ')') {
      el *q = popstack(S, &open, "Internal error: Value not balanced", h);
      working = &q->next;
      p++;
      if (v) v++;
      continue;
    }
    el *e;
    size_t n = 1;
    if (c == '(') {
      e = newel(S, h, VAL_QUOTE, 1, nullptr, nullptr);
      pushstack(S, &open, e, h);
    } else if (!v) {
      e = newel(S, h, utf8at(p), 1, nullptr, nullptr);
      n += c < 0x80 ? 0 : static_cast<size_t>(utf8follow(c));
    } else {
      const unsigned char *q = p;
      while (q < end && *q != '(' && *q != ')') q++;
      n = static_cast<size_t>(q - p);
      e = newel(S, h, spanval(n), 1, nullptr, nullptr);
      e->text = v;
    }
    *working = e;
    working = c == '(' ? &e->inner : &e->next;
    p += n;
    if (v) v += n;
  }
  return head;
}

// Room after the copy for what a look at a span's text reads past its end
// (the serializer's 16 bytes).
constexpr size_t VSLACK = 64;

void givevalues(zstate *S) {
  const texts &t = S->taken;
  if (!t.n) return;
  bool elements = tracesteps(S) || S->hook;
  if (!elements && !S->vtext) {
    // v[0] is no "(", nor is anything else: each span is preceded by a ")"
    // or by it, and followed by a ")".
    S->vcap = 1 + t.len + VSLACK;
    S->vtext = static_cast<unsigned char *>(zalloc(S, nullptr, 0, S->vcap));
    if (!S->vtext) fail(S, ZORP_NOMEM, "Out of memory");
    S->vtext[0] = 0;
    for (size_t i = 0; i < t.len; i++) {
      unsigned char c = t.buf[i];
      S->vtext[1 + i] = c == '(' ? ')' : c;
    }
    for (size_t i = 0; i < t.n; i++) S->vtext[1 + t.ends[i]] = ')';  // where each value ends
    std::memset(S->vtext + 1 + t.len, 0, VSLACK);
  }
  pool h = S->heap;
  size_t from = 0;
  for (size_t i = 0; i < t.n; i++) {
    const unsigned char *p = t.buf + from, *end = t.buf + t.ends[i];
    el *v = valueof(S, h, p, end, elements ? nullptr : S->vtext + 1 + from);
    S->stack = newel(S, h, VAL_STACKEL, 1, S->stack, v);
    from = t.ends[i] + 1;
  }
  S->heap = h;
}

void dropvalues(zstate *S) {
  freetexts(S, S->taken);
  if (S->vtext) zalloc(S, S->vtext, S->vcap, 0);
  S->vtext = nullptr;
  S->vcap = 0;
}

// ---- the values left, to the host

// The texts are gathered in S->kept; a failure to grow it is the run's.
static int keepwriter(void *ud, const void *p, size_t n) {
  zstate *S = static_cast<zstate *>(ud);
  if (!n) return 0;
  texts &t = S->kept;
  if (!roomfor(S, t, n)) fail(S, ZORP_NOMEM, "Out of memory");
  std::memcpy(t.buf + t.len, p, n);
  t.len += n;
  poll(S);
  return 0;
}

void handstack(zstate *S) {
  sink k{keepwriter, S, nullptr};
  texts &t = S->kept;
  for (el *c = S->stack; c; c = c->next) {
    serialize_value(S, c->inner, k);  // the text, through keepwriter
    if (!addtext(S, t, nullptr, 0)) fail(S, ZORP_NOMEM, "Out of memory");  // and its end
  }
  // Taken by the host: the elements go with the rest at the end of the run.
  S->stack = nullptr;
}

}  // namespace zorp
