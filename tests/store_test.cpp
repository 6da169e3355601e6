// In-process checks of the store and serializer on data that no program can
// print cheaply: a data stack a million values tall in stack form.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness.h"
#include "underload.h"

TEST(Store, TallStackPrintsBottomFirst) {
  el *x = newel(heap, 'x', 0, nullptr, nullptr);
  el *y = newel(heap, 'y', 0, nullptr, nullptr);
  const size_t n = 1000000;
  pushstack(&stack, y, heap);
  for (size_t i = 1; i < n; i++) pushstack(&stack, x, heap);

  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  serialize(stack, f, 1);
  std::string got(static_cast<size_t>(ftell(f)), '\0');
  rewind(f);
  ASSERT_EQ(fread(&got[0], 1, got.size(), f), got.size());
  fclose(f);
  EXPECT_TRUE(got == "{y} " + repeat("{x} ", n - 1)) << got.substr(0, 40);

  while (stack) checkfree(popstack(&stack, "underflow", heap), heap);
  EXPECT_EQ(stack, nullptr);
}
