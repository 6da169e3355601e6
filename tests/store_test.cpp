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
