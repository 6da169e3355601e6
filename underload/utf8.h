// The UTF-8 codec of RFC 2279 (one to six bytes, code points up to
// 0x7FFFFFFF): the decoding steps the reader uses and the encoder the
// serializer uses, each byte form in one place.
#ifndef ZORP_UTF8_H
#define ZORP_UTF8_H

#include <cstdint>

namespace zorp {

// The number of continuation bytes after first byte b (0x80 or above), or
// -1 when b cannot start a character.
inline int utf8follow(int b) {
  // k = the number of leading 1 bits of b (1 to 8)
  int k = __builtin_clz(~(static_cast<unsigned>(b) << 24));
  return k == 1 || k >= 7 ? -1 : k - 1;
}

// The bits of the character that its first byte holds.
inline int32_t utf8first(int b, int n) { return b & (0x7F >> (n + 1)); }

// Whether v, decoded from n continuation bytes, has no shorter form.
constexpr int32_t utf8smallest[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
inline bool utf8shortest(int32_t v, int n) { return v >= utf8smallest[n]; }

// The length of the form of u, in bytes.
inline int utf8size(uint32_t u) {
  int n = 1;
  while (n < 6 && u >= static_cast<uint32_t>(utf8smallest[n])) n++;
  return n;
}

// The code point of the character at p, whose form has been checked.
inline int32_t utf8at(const unsigned char *p) {
  int b = *p;
  if (b < 0x80) return b;
  int n = utf8follow(b);
  int32_t v = utf8first(b, n);
  for (int i = 1; i <= n; i++) v = v * 64 + (p[i] & 0x3F);
  return v;
}

// Writes the form of u (0x80 or above) at q; returns the end.
inline unsigned char *utf8put(unsigned char *q, uint32_t u) {
  int n;  // continuation bytes
  if (u <= 0x7FF) {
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
  return q;
}

}  // namespace zorp

#endif
