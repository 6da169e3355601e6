// The stack in and out: values given to a run with zorp_push behave as the
// same values quoted in front of the program, at every level; bad values
// are refused; the values a run leaves are handed over with zorp_keepstack;
// everything is given back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "zorp.h"

namespace {

struct PushCase {
  const char *name;
  std::vector<std::string> values;  // pushed in this order (the last on top)
  std::string prog;                 // not empty: its first step has a trace line
};

std::ostream &operator<<(std::ostream &o, const PushCase &c) { return o << c.name; }

const PushCase pushes[] = {
    {"one value printed", {"x"}, "S"},
    {"two swapped", {"a", "b"}, "~SS"},
    {"empty value", {""}, "S(y)S"},
    {"nested quotes run", {"(y)S(z)"}, "^S"},
    {"joined and run twice", {"(p)S", "(q)S"}, "*:^^"},
    {"UTF-8 and quotes", {"h\xc3\xa9(l(\xe2\x82\xac)o)"}, ":S^SaS"},
    {"long value", {std::string(100, 'a') + "(b)" + std::string(70, 'c')}, ":*:S^"},
    {"value left on the stack", {"left", "(x)"}, "!"},
    {"unknown command in a value", {"(u)S q"}, "^"},
    {"underflow in a value", {"!!"}, "(x)~^"},
    {"quote made with a", {"S"}, "a:S^"},
};

// The lines of the quoted run that are not in the pushed one: those of the
// first n steps, up to the trace line of the step after them.
std::string afterfirststeps(const std::string &err, size_t n) {
  size_t pos = 0, seen = 0;
  for (;;) {
    if (err.compare(pos, 1, "\t") == 0 && seen++ == n) return err.substr(pos);
    size_t nl = err.find('\n', pos);
    if (nl == std::string::npos) return "";
    pos = nl + 1;
  }
}

class Push : public ::testing::TestWithParam<PushCase> {};

// Every byte the same as with the values quoted in front of the program,
// but for the first steps: the quoted program takes one step per value (a
// trace line, and from level 6 the quote's release, from level 7 its flow
// message); the pushed values are on the stack from the first trace line.
TEST_P(Push, AsIfQuoted) {
  const PushCase &c = GetParam();
  std::string quoted;
  for (const std::string &v : c.values) quoted += "(" + v + ")";
  quoted += c.prog;
  zorp_State *Z = zorp_new(nullptr, nullptr);
  for (int level = 0; level <= ZORP_MAXLEVEL; level++) {
    for (bool hook : {false, true}) {
      SCOPED_TRACE("level " + std::to_string(level) + (hook ? " hook" : ""));
      for (const std::string &v : c.values) ASSERT_EQ(zorp_push(Z, v.data(), v.size()), ZORP_OK);
      Outcome pushed = runon(Z, c.prog, level, ZORP_UNDERLOAD, hook);
      Outcome want = runon(Z, quoted, level, ZORP_UNDERLOAD, hook);
      if (level >= 3) want.err = afterfirststeps(want.err, c.values.size());
      EXPECT_EQ(pushed, want);
    }
  }
  zorp_free(Z);
}

INSTANTIATE_TEST_SUITE_P(Values, Push, ::testing::ValuesIn(pushes));

// A command from a value has no place in the program.
TEST(Push, CommandFromAValueIsBuilt) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  for (int level : {0, 3}) {
    for (const char *v : {"q", "(x)S!!"}) {
      zorp_push(Z, v, std::strlen(v));
      runon(Z, "^", level);
      SCOPED_TRACE(std::string(v) + " at level " + std::to_string(level));
      expecterror(Z, {*v == 'q' ? ZORP_E_UNKNOWN : ZORP_E_UNDERFLOW, ZORP_FAILED, *v == 'q' ? 'q' : '!', 1, -1});
    }
  }
  zorp_free(Z);
}

// Values are for the next run only, whichever way it ends.
TEST(Push, ForTheNextRunOnly) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  zorp_push(Z, "x", 1);
  EXPECT_EQ(runon(Z, "S", 0).out, "x");
  EXPECT_EQ(runon(Z, "S", 0).msg, "Stack underflow in S");
  zorp_push(Z, "x", 1);
  EXPECT_EQ(runon(Z, "(", 0).status, ZORP_FAILED);
  EXPECT_EQ(runon(Z, "S", 0).msg, "Stack underflow in S");
  zorp_push(Z, "x", 1);
  zorp_clearpush(Z);
  EXPECT_EQ(runon(Z, "S", 0).msg, "Stack underflow in S");
  zorp_free(Z);
}

struct BadValue {
  std::string text;
  const char *msg;
  int64_t at;
};

// A value that is not a quote's contents is refused, and changes nothing
// else: the values pushed before it stay.
TEST(Push, BadValuesRefused) {
  const BadValue bad[] = {
      {")", "Value not pushed: Unmatched ) at byte 0", 0},
      {"(a))", "Value not pushed: Unmatched ) at byte 3", 3},
      {"a(b", "Value not pushed: Unclosed ( at byte 1", 1},
      {"x((y)", "Value not pushed: Unclosed ( at byte 1", 1},
      {"\xff", "Value not pushed: UTF-8 input contains invalid first byte in character at byte 0", 0},
      {"ab\x80", "Value not pushed: UTF-8 input contains invalid first byte in character at byte 2", 2},
      {"a\xc3", "Value not pushed: UTF-8 input contains invalid subsequent byte in character at byte 1", 1},
      {"\xe2\x82x", "Value not pushed: UTF-8 input contains invalid subsequent byte in character at byte 0", 0},
      {"(\xc0\x80)", "Value not pushed: UTF-8 character has a non-shortest representation at byte 1", 1},
  };
  zorp_State *Z = zorp_new(nullptr, nullptr);
  for (const BadValue &b : bad) {
    SCOPED_TRACE(b.msg);
    ASSERT_EQ(zorp_push(Z, "ok", 2), ZORP_OK);
    EXPECT_EQ(zorp_push(Z, b.text.data(), b.text.size()), ZORP_FAILED);
    EXPECT_STREQ(zorp_message(Z), b.msg);
    expecterror(Z, {ZORP_E_BADVALUE, ZORP_FAILED, -1, 0, b.at});
    Outcome r = runon(Z, "S", 0);
    EXPECT_EQ(r.out, "ok");
    EXPECT_EQ(r.status, ZORP_OK);
  }
  // The text ends where its length says, not where its bytes do.
  EXPECT_EQ(zorp_push(Z, "a\xc3\xa9", 2), ZORP_FAILED);
  EXPECT_EQ(zorp_push(Z, "(a)", 2), ZORP_FAILED);
  EXPECT_EQ(zorp_push(Z, nullptr, 1), ZORP_BADCALL);
  EXPECT_EQ(zorp_push(Z, nullptr, 0), ZORP_OK);  // the empty value
  EXPECT_EQ(runon(Z, "(x)*S", 0).out, "x");
  zorp_free(Z);
}

std::vector<std::string> stackof(const zorp_State *Z) {
  std::vector<std::string> v;
  for (size_t i = 0; i < zorp_stacksize(Z); i++) {
    size_t n = 99;
    const char *p = zorp_stackvalue(Z, i, &n);
    EXPECT_NE(p, nullptr);
    if (!p) break;
    EXPECT_EQ(p[n], '\0');
    v.emplace_back(p, n);
  }
  size_t n = 99;
  EXPECT_EQ(zorp_stackvalue(Z, zorp_stacksize(Z), &n), nullptr);
  EXPECT_EQ(n, 0u);
  return v;
}

// A writer that takes bytes and fails to pass them on.
int failflush(void *, const void *, size_t n) { return n ? 0 : EIO; }

// The values left, top first, as "S" would print them; the end-of-run
// report then sees an empty stack. After a failure nothing is handed over.
TEST(Keep, ValuesLeftHandedOver) {
  const std::vector<std::string> want = {"c(d)", "abab", "", "(x\xc3\xa9)", "a"};
  const std::string prog = "(a)(x\xc3\xa9)a()(ab):*(c)((d))*";
  zorp_State *Z = zorp_new(nullptr, nullptr);
  EXPECT_EQ(zorp_keepstack(Z, 2), ZORP_BADCALL);
  ASSERT_EQ(zorp_keepstack(Z, 1), ZORP_OK);
  for (int level = 0; level <= ZORP_MAXLEVEL; level++) {
    for (bool hook : {false, true}) {
      SCOPED_TRACE("level " + std::to_string(level) + (hook ? " hook" : ""));
      Outcome r = runon(Z, prog, level, ZORP_UNDERLOAD, hook);
      EXPECT_EQ(r.status, ZORP_OK);
      EXPECT_EQ(stackof(Z), want);
      EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
      if (level >= 3) {
        EXPECT_EQ(r.err.substr(r.err.size() - 2), "\n\n") << r.err;  // the empty final stack
      }
      runon(Z, "(left)x", level, ZORP_UNDERLOAD, hook);
      EXPECT_EQ(zorp_stacksize(Z), 0u);
      runon(Z, "(left)(x)", level, ZORP_UNDERLOAD, hook);
      EXPECT_EQ(zorp_stacksize(Z), 2u);
      zorp_setlimits(Z, 3, 0, 0);
      EXPECT_EQ(runon(Z, "(a)(b)(c)(d)", level, ZORP_UNDERLOAD, hook).status, ZORP_LIMIT);
      zorp_setlimits(Z, 0, 0, 0);
      EXPECT_EQ(zorp_stacksize(Z), 0u);
    }
  }
  // Nor when the output fails after the values were taken.
  zorp_setlevel(Z, 0);
  zorp_setoutput(Z, failflush, nullptr);
  EXPECT_EQ(zorp_run(Z, "(x)", 3), ZORP_WRITEFAIL);
  EXPECT_EQ(zorp_stacksize(Z), 0u);
  // Not kept: reported and released as the command line does.
  ASSERT_EQ(zorp_keepstack(Z, 0), ZORP_OK);
  EXPECT_EQ(runon(Z, "(x)", 1).err, "Warning: Stack was not empty at program exit\n");
  EXPECT_EQ(zorp_stacksize(Z), 0u);
  zorp_free(Z);
}

// Every block taken for pushed, given and kept values is given back: at the
// next run or by zorp_clearpush, and by zorp_free.

TEST(Keep, MemoryGivenBack) {
  Counting c;
  zorp_State *Z = zorp_new(countalloc, &c);
  const long base = c.outstanding;
  for (int level : {0, 3}) {
    zorp_push(Z, "x", 1);
    zorp_clearpush(Z);
    EXPECT_EQ(c.outstanding, base);
    zorp_push(Z, "(a)b", 4);
    zorp_keepstack(Z, 1);
    runon(Z, ":", level);
    EXPECT_EQ(stackof(Z), (std::vector<std::string>{"(a)b", "(a)b"}));
    EXPECT_GT(c.outstanding, base);
    zorp_keepstack(Z, 0);
    runon(Z, "", level);
    EXPECT_EQ(c.outstanding, base);
  }
  zorp_push(Z, "left", 4);
  zorp_keepstack(Z, 1);
  runon(Z, "(x)", 0);
  zorp_push(Z, "for the next", 12);
  zorp_free(Z);
  EXPECT_EQ(c.outstanding, 0);
}

}  // namespace
