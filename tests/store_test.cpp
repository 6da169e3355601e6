// In-process checks of the store and serializer on data that no program can
// print cheaply: a data stack a million values tall in stack form.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <string>

#include "harness.h"
#include "underload.h"

TEST(Store, TallStackPrintsBottomFirst) {
  using namespace zorp;
  zorp_State *Z = zorp_new(nullptr, nullptr);
  ASSERT_NE(Z, nullptr);
  zstate *S = Z;
  std::jmp_buf jb;
  S->bailout = &jb;  // nothing here fails; a failure would end the test
  if (setjmp(jb)) FAIL() << zorp_message(Z);
  el *x = newel(S, S->heap, 'x', 0, nullptr, nullptr);
  el *y = newel(S, S->heap, 'y', 0, nullptr, nullptr);
  const size_t n = 1000000;
  pushstack(S, &S->stack, y, S->heap);
  for (size_t i = 1; i < n; i++) pushstack(S, &S->stack, x, S->heap);

  std::string got;
  sink k{tostring, &got, nullptr};
  serialize(S, S->stack, k, 1);
  EXPECT_TRUE(got == "{y} " + repeat("{x} ", n - 1)) << got.substr(0, 40);

  while (S->stack) checkfree(S, popstack(S, &S->stack, "underflow", S->heap), S->heap);
  EXPECT_EQ(S->stack, nullptr);
  S->bailout = nullptr;
  zorp_free(Z);
}

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Whether the page at p is mapped at all (resident or not).
bool mapped(const void *p) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char v;
  return mincore(reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(p) & ~(page - 1)), 1, &v) == 0;
}

int dropout(void *, const void *, size_t) { return 0; }

}  // namespace

// The first block of elements that the system's memory gives stays from a
// small run to the next, empty; a run that needed more gives back every
// block; zorp_free gives back the one kept.
TEST(Store, FirstBlockKeptBetweenSmallRuns) {
  using namespace zorp;
  zorp_State *Z = zorp_new(nullptr, nullptr);
  zstate *S = Z;
  zorp_setoutput(Z, dropout, nullptr);
  const std::string small = "(Hello)S", big = "(x)" + std::string(2 * FIRST_BLOCK / sizeof(el), 'a') + "!";
  ASSERT_EQ(zorp_run(Z, small.data(), small.size()), ZORP_OK);
  const void *kept = S->blocks;
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(zorp_run(Z, small.data(), small.size()), ZORP_OK);
  EXPECT_EQ(S->blocks, kept);
  EXPECT_EQ(S->heap.free, nullptr);
  ASSERT_EQ(zorp_run(Z, big.data(), big.size()), ZORP_OK);
  EXPECT_EQ(S->blocks, nullptr);
  ASSERT_EQ(zorp_run(Z, small.data(), small.size()), ZORP_OK);
  kept = S->blocks;
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(mapped(kept));
  zorp_free(Z);
  EXPECT_FALSE(mapped(kept));
}

// A later block is mapped with room to align it, and the room is given
// back: the page after the block is not mapped.
TEST(Store, AlignedBlockTrimmed) {
  using namespace zorp;
  zorp_State *Z = zorp_new(nullptr, nullptr);
  zstate *S = Z;
  std::jmp_buf jb;
  S->bailout = &jb;
  if (setjmp(jb)) FAIL() << zorp_message(Z);
  morefree_el(S);
  const void *first = S->blocks;
  while (S->blocks == first) morefree_el(S);
  const char *b = reinterpret_cast<const char *>(S->blocks);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % (2 << 20), 0u);
  EXPECT_TRUE(mapped(b + BLOCK - 1));
  EXPECT_FALSE(mapped(b + BLOCK));
  S->bailout = nullptr;
  zorp_free(Z);
}
#endif
