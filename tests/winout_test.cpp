// The console writer's cut of its buffer (cli/winout.h): a character that
// the buffer's end splits waits for the rest of its bytes, and nothing else
// is held back.
#include <gtest/gtest.h>

#include <string>

#include "winout.h"

TEST(WinOut, WholeCharacters) {
  const struct {
    std::string bytes;
    size_t whole;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3", 1},                 // two-byte form, lead alone
      {"a\xC3\xA9", 3},
      {"\xE2\x82", 0},              // three-byte form, one byte short
      {"\xE2\x82\xAC", 3},
      {"x\xF0\x9F\x98", 1},         // four-byte form, one byte short
      {"\xF0\x9F\x98\x80", 4},
      {"\xC3\xA9\xC3", 2},
      {"\x80\x80\x80\x80\x80", 5},  // stray continuation bytes: not held
      {"a\xFF", 2},                 // no lead byte of any form: not held
      {"a\xE2\x82\xAC\x80", 5},     // a complete character and a stray byte
  };
  for (const auto &c : cases) EXPECT_EQ(utf8whole(c.bytes.data(), c.bytes.size()), c.whole) << testing::PrintToString(c.bytes);
}
