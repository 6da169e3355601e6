// The bytes a binding gathers for a stream of a run (what the result holds,
// or what waits to be passed to a callable): a buffer that grows by
// doubling and reports a failed allocation instead of ending the process,
// as the core reports one. Shared by the Python module and the npm
// package's glue, which each build it into their own module.
#ifndef ZORP_BYTEBUF_H
#define ZORP_BYTEBUF_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zorpbind {

struct bytebuf {
  char *p = nullptr;
  size_t n = 0, cap = 0;
};

// Appends n bytes at p; false when there is no memory for them.
inline bool append(bytebuf &b, const void *p, size_t n) {
  if (b.cap - b.n < n) {
    size_t cap = b.cap ? b.cap : 4096;
    while (cap - b.n < n) {
      if (cap > SIZE_MAX / 2) return false;
      cap *= 2;
    }
    char *q = static_cast<char *>(std::realloc(b.p, cap));
    if (!q) return false;
    b.p = q;
    b.cap = cap;
  }
  if (n) std::memcpy(b.p + b.n, p, n);
  b.n += n;
  return true;
}

inline void release(bytebuf &b) {
  std::free(b.p);
  b = bytebuf{};
}

}  // namespace zorpbind

#endif
