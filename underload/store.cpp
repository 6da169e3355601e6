// Elements, reference counts and the two stack operations.
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <malloc.h>
#elif !defined(__EMSCRIPTEN__)
#include <sys/mman.h>
#endif

#include "underload.h"

namespace zorp {

// Elements are carved from large blocks; released ones go on a free list
// threaded through `next` (see `pool` in underload.h). This saves malloc's
// per-allocation header and keeps recently freed elements, which are hot in
// cache, first in line.
//
// The first block is small, so that small runs stay small; later ones are
// 4 MiB, aligned for transparent huge pages where the system has them,
// which saves most of the page faults of a large program. Elements are kept
// 32-byte aligned so that none straddles a cache line. (The sizes,
// FIRST_BLOCK and BLOCK, are in underload.h.)

struct alignas(32) block {
  block *prev;
  void *base;  // what the state's allocator gave, when it gave this block
};

#if defined(_WIN32)
static void *getblock(size_t size) { return _aligned_malloc(size, alignof(block)); }
static void putblock(void *p, size_t) { _aligned_free(p); }
#elif defined(__EMSCRIPTEN__)
// WebAssembly has neither huge pages nor a limit on address space, and its
// munmap cannot give back part of a mapping (nor, then, the trimmed rest).
static void *getblock(size_t size) { return std::aligned_alloc(alignof(block), size); }
static void putblock(void *p, size_t) { std::free(p); }
#else
// A block holds only the address space it uses: the mapping made with room
// to align is trimmed at both ends, where an aligned allocation from the C
// library would keep the whole reservation. A limit on address space then
// admits what the elements need.
//
// Where the room to align cannot be had (a limit on address space is nearly
// reached), the block is mapped at its own size instead, and, unless it
// happens to be aligned, mapped again with its aligned start below as a hint
// and kept wherever that lands: a run then runs out of memory only when its
// elements need the space, not 2 MiB before.
static char *mapblock(void *hint, size_t size) {
  void *p = mmap(hint, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
}

static void *getblock(size_t size) {
  constexpr size_t HUGE_PAGE = 2 << 20;
  if (size != BLOCK) return mapblock(nullptr, size);
  char *p = mapblock(nullptr, size + HUGE_PAGE);
  if (p) {
    size_t head = -reinterpret_cast<uintptr_t>(p) & (HUGE_PAGE - 1);
    if (head) munmap(p, head);
    munmap(p + head + size, HUGE_PAGE - head);
    p += head;
  } else if ((p = mapblock(nullptr, size)) && reinterpret_cast<uintptr_t>(p) & (HUGE_PAGE - 1)) {
    munmap(p, size);
    p = mapblock(reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(p) & ~(HUGE_PAGE - 1)), size);
  }
#ifdef MADV_HUGEPAGE
  if (p) madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}
static void putblock(void *p, size_t size) { munmap(p, size); }
#endif

// A state with an allocator of its own takes its blocks from it, aligned
// within what it gives.
static void *getblock(zstate *S, size_t size, void **base) {
  *base = nullptr;
  if (!S->alloc) return getblock(size);
  void *q = zalloc(S, nullptr, 0, size + alignof(block));
  if (!q) return nullptr;
  *base = q;
  return reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(q) + alignof(block) - 1) & ~(uintptr_t)(alignof(block) - 1));
}

static span newblock_el(zstate *S) {
  size_t size = S->blocks ? BLOCK : FIRST_BLOCK;
  void *base;
  void *p = getblock(S, size, &base);
  if (!p) fail(S, ZORP_NOMEM, "Out of memory");
#ifdef ZORP_ASAN
  // A mapping may reuse the addresses of a block given back, whose released
  // elements were left poisoned.
  ASAN_UNPOISON_MEMORY_REGION(p, size);
#endif
  block *b = static_cast<block *>(p);
  b->prev = S->blocks;
  b->base = base;
  S->blocks = b;
  el *first = reinterpret_cast<el *>(b + 1);
  return {first, first + (size - sizeof(block)) / sizeof(el)};
}

// A batch is small, so that a run that needs few elements touches little
// memory, and large enough that the call is rare.
constexpr size_t BATCH = 64;

el *morefree_el(zstate *S) {
  if (S->carve == S->carveend) {
    span s = newblock_el(S);
    S->carve = s.begin;
    S->carveend = s.end;
  }
  el *first = S->carve;
  size_t n = static_cast<size_t>(S->carveend - first);
  if (n > BATCH) n = BATCH;
  S->carved += n;
  el *e = first, *last = first + n - 1;
  for (; last - e >= 4; e += 4) {
    e[0].next = e + 1;
    e[1].next = e + 2;
    e[2].next = e + 3;
    e[3].next = e + 4;
  }
  for (; e < last; e++) e->next = e + 1;
  last->next = nullptr;
  S->carve = first + n;
  return first;
}

void resetstore(zstate *S, bool keepfirst) {
  resetelements(S, keepfirst);
  freetext(S);
}

void resetelements(zstate *S, bool keepfirst) {
  // A run that stayed within the first block of the system's leaves it to
  // the next: mapping and unmapping it would cost a small run many times
  // its own work. Its elements are dropped all at once, as the blocks'.
  block *kept = nullptr;
  if (keepfirst && S->blocks && !S->blocks->prev && !S->blocks->base) {
    kept = S->blocks;
    S->blocks = nullptr;
  }
  while (block *b = S->blocks) {
    S->blocks = b->prev;
    size_t size = S->blocks ? BLOCK : FIRST_BLOCK;
    if (b->base)
      zalloc(S, b->base, size + alignof(block), 0);
    else
      putblock(b, size);
  }
  S->heap = pool{};
  S->carve = S->carveend = nullptr;
  if (kept) {
#ifdef ZORP_ASAN
    ASAN_UNPOISON_MEMORY_REGION(kept, FIRST_BLOCK);
#endif
    S->blocks = kept;
    S->carve = reinterpret_cast<el *>(kept + 1);
    S->carveend = S->carve + (FIRST_BLOCK - sizeof(block)) / sizeof(el);
  }
  S->joined = nullptr;
  S->stack = S->zerostack = S->ip = nullptr;
}

void popfail(zstate *S, const el *top, const char *errmsg) {
  if (!top) {
    constexpr char under[] = "Stack underflow in ";
    constexpr size_t n = sizeof under - 1;
    if (std::strncmp(errmsg, under, n) == 0) commandfault(S, ZORP_E_UNDERFLOW, static_cast<unsigned char>(errmsg[n]));
    error(S, errmsg);
  }
  if (top->val != VAL_STACKEL) error(S, "Internal error: Stack is not a stack");
  error(S, "Internal error: Overreferenced stack");
}

// Releases e if nothing holds it. The order is that of the plain recursion
// (mark, release the whole `next` side, then the `inner` side), but without
// using the call stack: an element whose inner side is still to be done is
// dead already, so it is itself the work-list node. Its `next` field links
// the pending nodes and its `inner` field is the link still to be lowered.
//
// From level 6 each element is marked with count 1 and printed as it dies;
// below, where nothing shows the mark, the loop works on a local copy of
// the pool and calls nothing.
template <bool PRINT>
static void releaseall(zstate *S, el *e) {
  pool h = S->heap;
  el *pending = nullptr;
  for (;;) {
    while (e && e->refcount == 0) {
      if (PRINT) {
        e->refcount = 1;
        S->heap = h;
        errline(S);
        emits(S, S->err, "[free] ");
        if (errok(S)) serialize(S, e, S->err, 1);
        if (errok(S)) emitc(S, S->err, '\n');
      }
      el *n = e->next;
      if (holdslist(e->val) && e->inner) {
        e->next = pending;
        pending = e;
      } else {
        free_el(e, h);
      }
      if (n) n->refcount--;
      e = n;
    }
    if (!pending) break;
    el *p = pending;
    pending = p->next;
    e = p->inner;
    free_el(p, h);
    e->refcount--;
  }
  S->heap = h;
}

void release(zstate *S, el *e) {
  S->joined = nullptr;
  if (printreleases(S))
    releaseall<true>(S, e);
  else
    releaseall<false>(S, e);
}

}  // namespace zorp
