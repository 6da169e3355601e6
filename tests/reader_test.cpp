// The program reader through the library: the kind and place of each fault
// it reports, reading that stops at the first fault it can see, and what it
// does with a reader that misbehaves.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "harness.h"
#include "zorp.h"

namespace {

// A reader that gives its text in pieces of at most `piece` bytes, then
// fails with `err` (0: reports the end).
struct Feed {
  std::string text;
  size_t piece, at = 0;
  int err = 0;
  size_t calls = 0;
};

ptrdiff_t feed(void *ud, void *buf, size_t cap) {
  Feed &f = *static_cast<Feed *>(ud);
  f.calls++;
  if (f.at == f.text.size()) return f.err ? -f.err : 0;
  size_t n = f.text.size() - f.at;
  if (n > cap) n = cap;
  if (n > f.piece) n = f.piece;
  std::memcpy(buf, f.text.data() + f.at, n);
  f.at += n;
  return static_cast<ptrdiff_t>(n);
}

const char *const BADFIRST = "UTF-8 input contains invalid first byte in character";
const char *const BADNEXT = "UTF-8 input contains invalid subsequent byte in character";
const char *const OVERLONG = "UTF-8 character has a non-shortest representation";
const char *const UNMATCHED = "Unmatched )";
const char *const UNCLOSED = "Expected ) at end of input";

// Each fault of the text, with its kind and its offset: the stray ")", the
// first byte of a character that cannot be decoded, the "(" that a ")" at
// the end would close. Levels 0 to 2 check the text in blocks of 64 bytes
// (a block of short forms only, and one with a longer form, take two
// paths); from level 3 on, and with a step hook, the text is decoded
// character by character.
TEST(Reader, FaultKindsAndOffsets) {
  const std::string five = "\xF8\x88\x80\x80\x80";  // a character of five bytes
  const struct {
    std::string text;
    int kind;
    int64_t offset;
    const char *msg;
  } cases[] = {
      {")", ZORP_E_UNMATCHED, 0, UNMATCHED},
      {"(a))S", ZORP_E_UNMATCHED, 3, UNMATCHED},
      {padto(100) + "()))", ZORP_E_UNMATCHED, 101, UNMATCHED},
      {five + "(x)S)", ZORP_E_UNMATCHED, 9, UNMATCHED},
      {padto(70) + "\xC3\xA9)", ZORP_E_UNMATCHED, 71, UNMATCHED},
      {"ab\x80", ZORP_E_UNDECODABLE, 2, BADFIRST},
      {padto(64) + "(\xFE)", ZORP_E_UNDECODABLE, 64, BADFIRST},
      {"(\xC3" "A)", ZORP_E_UNDECODABLE, 1, BADNEXT},
      {padto(63) + "\xE2\x82x", ZORP_E_UNDECODABLE, 62, BADNEXT},
      {"(x)S\xC3", ZORP_E_UNDECODABLE, 4, BADNEXT},
      {five + "\xE0\x83\xA9", ZORP_E_UNDECODABLE, 5, OVERLONG},
      {"(\xC0\x80)", ZORP_E_UNDECODABLE, 1, OVERLONG},
      {"\x80)", ZORP_E_UNDECODABLE, 0, BADFIRST},
      {")\x80", ZORP_E_UNMATCHED, 0, UNMATCHED},
      {"(a(b)", ZORP_E_UNCLOSED, 0, UNCLOSED},
      {"(a)(b(c)", ZORP_E_UNCLOSED, 3, UNCLOSED},
      {"((", ZORP_E_UNCLOSED, 1, UNCLOSED},
      {padto(200) + "(" + five + "(x)", ZORP_E_UNCLOSED, 199, UNCLOSED},
  };
  zorp_State *Z = zorp_new(nullptr, nullptr);
  for (const auto &c : cases)
    for (int level : {0, 2, 3, 7})
      for (bool hook : {false, true}) {
        Outcome r = runon(Z, c.text, level, ZORP_UNDERLOAD, hook);
        zorp_Error info;
        EXPECT_EQ(zorp_error(Z, &info), ZORP_FAILED) << c.text << " level " << level << " hook " << hook;
        EXPECT_EQ(info.status, ZORP_FAILED);
        EXPECT_EQ(info.kind, c.kind) << c.text << " level " << level << " hook " << hook;
        EXPECT_EQ(info.offset, c.offset) << c.text << " level " << level << " hook " << hook;
        EXPECT_EQ(info.command, -1);
        EXPECT_EQ(info.built, 0);
        EXPECT_EQ(r.msg, c.msg) << c.text << " level " << level;
        EXPECT_EQ(r.err, std::string("Error: ") + c.msg + "\n") << c.text << " level " << level;
        EXPECT_EQ(r.out, "");
      }
  zorp_free(Z);
}

// A read that fails is a fault without a place; after a run that succeeds
// the failure is gone.
TEST(Reader, FailedReadHasNoPlace) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  for (int level : {0, 3}) {
    zorp_setlevel(Z, level);
    Feed f{"(x)S", 1};
    f.err = EIO;
    EXPECT_EQ(zorp_runreader(Z, feed, &f, "prog.ul"), ZORP_FAILED);
    zorp_Error info;
    EXPECT_EQ(zorp_error(Z, &info), ZORP_FAILED);
    EXPECT_EQ(info.kind, ZORP_E_READ) << level;
    EXPECT_EQ(info.offset, -1) << level;
    EXPECT_EQ(zorp_message(Z), "prog.ul: " + std::string(std::strerror(EIO)));
    EXPECT_EQ(zorp_run(Z, "", 0), ZORP_OK);
    EXPECT_EQ(zorp_error(Z, &info), ZORP_OK);
    EXPECT_EQ(info.kind, ZORP_E_NONE);
    EXPECT_EQ(info.offset, -1);
  }
  zorp_free(Z);
}

}  // namespace
