// zorp_error after a command fails: the kind, the command and its place in
// the program as written, the same in every way of running a program (the
// text and the fast loop below level 3, elements and the trace above, the
// checking loop under a step hook, the metered loop under limits).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness.h"
#include "zorp.h"

namespace {

struct FaultCase {
  const char *name;
  std::string prog;
  int kind;
  int32_t command;
  int64_t offset;
};

std::ostream &operator<<(std::ostream &o, const FaultCase &c) { return o << c.name; }

// One way of running: a level, and a step hook or limits on top.
struct Way {
  const char *name;
  int level;
  bool hook, limits;
};
const Way ways[] = {
    {"level 0", 0, false, false},   {"level 2", 2, false, false},   {"limits", 0, false, true},
    {"hook", 0, true, false},       {"level 3", 3, false, false},   {"level 6", 6, false, false},
    {"level 7 hook", 7, true, false},
};

const std::string longquote = "(" + repeat("(y)!", 20) + "q)^";

const FaultCase faults[] = {
    {"unknown first", "x", ZORP_E_UNKNOWN, 'x', 0},
    {"unknown after output", "(x)(a)S b", ZORP_E_UNKNOWN, ' ', 7},
    {"unknown in a quote run by ^", "(x)(S x)^", ZORP_E_UNKNOWN, ' ', 5},
    {"unknown alone in a quote", "(x)^", ZORP_E_UNKNOWN, 'x', 1},
    {"unknown of two bytes in a quote", "(\xc3\xa9)^", ZORP_E_UNKNOWN, 0xE9, 1},
    {"unknown of three bytes", "()!\xe2\x98\x83", ZORP_E_UNKNOWN, 0x2603, 3},
    {"unknown far on", "(" + std::string(97, 'y') + ")!x", ZORP_E_UNKNOWN, 'x', 100},
    {"unknown in a long quote", longquote, ZORP_E_UNKNOWN, 'q', 81},
    {"unknown after a ^ inside a quote", "(!)(:^z)^", ZORP_E_UNKNOWN, 'z', 6},
    {"unknown in a joined text", "(!!)(x)(S)*^", ZORP_E_UNKNOWN, 'x', 5},
    {"unknown after a ^ in a text held twice", "()(^z):^", ZORP_E_UNKNOWN, 'z', 4},
    {"underflow first", "S", ZORP_E_UNDERFLOW, 'S', 0},
    {"underflow of the second value", "(x)~", ZORP_E_UNDERFLOW, '~', 3},
    {"underflow of a quote joined", "(x)*", ZORP_E_UNDERFLOW, '*', 3},
    {"underflow of a quote joined inside a quote", "((x)*)^", ZORP_E_UNDERFLOW, '*', 4},
    {"underflow of a join", "(x)(y)**", ZORP_E_UNDERFLOW, '*', 7},
    {"underflow of ^", "()^^", ZORP_E_UNDERFLOW, '^', 3},
    {"underflow of a wrapped quote joined", "(x)a(*)*^", ZORP_E_UNDERFLOW, '*', 5},
    {"underflow alone in a quote", "(!)^", ZORP_E_UNDERFLOW, '!', 1},
    {"underflow of a", "(a)^", ZORP_E_UNDERFLOW, 'a', 1},
    {"underflow of :", "()!:", ZORP_E_UNDERFLOW, ':', 3},
    {"underflow in a joined text", "(x)(!)(!)*^", ZORP_E_UNDERFLOW, '!', 7},
    {"underflow in a wrapped and joined text", "(:)a(^)*^", ZORP_E_UNDERFLOW, ':', 1},
    {"underflow after a long quote", "(" + std::string(70, 'y') + ")!S", ZORP_E_UNDERFLOW, 'S', 73},
};

class Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fault, KindCommandAndPlace) {
  const FaultCase &c = GetParam();
  zorp_State *Z = zorp_new(nullptr, nullptr);
  ASSERT_NE(Z, nullptr);
  for (const Way &w : ways) {
    SCOPED_TRACE(w.name);
    if (w.limits) zorp_setlimits(Z, uint64_t(1) << 40, uint64_t(1) << 40, 0);
    Outcome r = runon(Z, c.prog, w.level, ZORP_UNDERLOAD, w.hook);
    zorp_setlimits(Z, 0, 0, 0);
    EXPECT_EQ(r.status, ZORP_FAILED) << r.err;
    expecterror(Z, {c.kind, ZORP_FAILED, c.command, 0, c.offset});
  }
  // The next run that succeeds clears it.
  runon(Z, "(x)!", 0);
  expecterror(Z, {ZORP_E_NONE, ZORP_OK, -1, 0, -1});
  zorp_free(Z);
}

INSTANTIATE_TEST_SUITE_P(Commands, Fault, ::testing::ValuesIn(faults));

// Below level 3 the place is found by running the program again, which
// writes nothing more.
TEST(Fault, PlaceFoundWritingNothingMore) {
  const std::string prog = "(x)S(a)(!!!)^";  // the second "!", at 9
  zorp_State *Z = zorp_new(nullptr, nullptr);
  Outcome r = runon(Z, prog, 1);
  EXPECT_EQ(r.out, "x");
  EXPECT_EQ(r.err, "Error: Stack underflow in !\n");
  EXPECT_EQ(r.msg, "Stack underflow in !");
  expecterror(Z, {ZORP_E_UNDERFLOW, ZORP_FAILED, '!', 0, 9});
  zorp_free(Z);
}

// An allocator that fails from the moment the error writer is first called.
struct FailAfterError {
  bool failing = false;
};

void *failafter(void *ud, void *ptr, size_t, size_t nsize) {
  if (nsize == 0) {
    std::free(ptr);
    return nullptr;
  }
  return static_cast<FailAfterError *>(ud)->failing && !ptr ? nullptr : std::realloc(ptr, nsize);
}

int seterror(void *ud, const void *, size_t n) {
  if (n) static_cast<FailAfterError *>(ud)->failing = true;
  return 0;
}

// When the second run cannot find the place, the run's outcome is as it
// was, with no place.
TEST(Fault, PlaceNotFoundOutcomeStays) {
  FailAfterError f;
  zorp_State *Z = zorp_new(failafter, &f);
  zorp_seterror(Z, seterror, &f);
  EXPECT_EQ(zorp_run(Z, "(!)^", 4), ZORP_FAILED);
  EXPECT_TRUE(f.failing);
  EXPECT_STREQ(zorp_message(Z), "Stack underflow in !");
  expecterror(Z, {ZORP_E_UNDERFLOW, ZORP_FAILED, '!', 0, -1});
  f.failing = false;
  zorp_free(Z);
}

// The allocator's count of calls when the error writer is first called:
// the second pass allocates, the first has ended by then.
struct CallsAtError {
  const Counting *c;
  long calls = -1;
};

int noteerror(void *ud, const void *, size_t n) {
  auto &e = *static_cast<CallsAtError *>(ud);
  if (n && e.calls < 0) e.calls = e.c->calls;
  return 0;
}

// With places off a failing run is run once: the same outcome, no place.
TEST(Fault, PlacesOffNoSecondPass) {
  const std::string prog = "(x)S(a)(!!!)^";
  for (int on : {1, 0}) {
    Counting c;
    CallsAtError e{&c};
    zorp_State *Z = zorp_new(countalloc, &c);
    zorp_seterror(Z, noteerror, &e);
    EXPECT_EQ(zorp_setplaces(Z, on), ZORP_OK);
    EXPECT_EQ(zorp_run(Z, prog.data(), prog.size()), ZORP_FAILED);
    EXPECT_STREQ(zorp_message(Z), "Stack underflow in !");
    expecterror(Z, {ZORP_E_UNDERFLOW, ZORP_FAILED, '!', 0, on ? 9 : -1});
    EXPECT_GE(e.calls, 0);
    EXPECT_EQ(c.calls > e.calls, on == 1) << "places " << on;
    zorp_free(Z);
  }
}

void countpulse(void *ud) { ++*static_cast<int *>(ud); }

// The second pass leaves the run as the first left it: what zorp_stats
// tells (as with places off, where there is no second pass), the output
// and messages, and the pulse, which the next run calls again.
TEST(Fault, SecondPassLeavesTheRunAsItWas) {
  // built text, which the second pass keeps as elements; and a run whose
  // peak is what it holds as it fails, which is taken at the end
  for (const std::string &prog : {"(a)" + repeat("(b)*", 3000) + "(x)" + repeat(":!", 40000) + "S!!",
                                  "(x)" + repeat(":!", 40000) + "S(a)(b)*" + repeat("()", 500) + repeat("!", 500) + "~"}) {
  SCOPED_TRACE(prog.substr(0, 20));
  zorp_Stats st[2];
  std::string out[2], err[2];
  for (int on : {1, 0}) {
    int pulses = 0;
    zorp_State *Z = zorp_new(nullptr, nullptr);
    zorp_setoutput(Z, tostring, &out[on]);
    zorp_seterror(Z, tostring, &err[on]);
    zorp_setpulse(Z, countpulse, &pulses);
    zorp_setplaces(Z, on);
    EXPECT_EQ(zorp_run(Z, prog.data(), prog.size()), ZORP_FAILED);
    zorp_stats(Z, &st[on]);
    int first = pulses;
    EXPECT_GT(first, 0);
    EXPECT_EQ(zorp_run(Z, prog.data(), prog.size()), ZORP_FAILED);
    EXPECT_EQ(pulses, 2 * first) << "places " << on;
    zorp_free(Z);
  }
  EXPECT_EQ(st[1].steps, st[0].steps);
  EXPECT_EQ(st[1].work, st[0].work);
  EXPECT_EQ(st[1].outbytes, st[0].outbytes);
  EXPECT_EQ(st[1].peakmem, st[0].peakmem);
  EXPECT_EQ(out[1], "xx");
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(err[0], err[1]);
  }
}

// Failures that are no command's have no command and no place.
TEST(Fault, OthersHaveNoPlace) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  zorp_setlimits(Z, 2, 0, 0);
  runon(Z, "(x)(y)(z)", 0);
  expecterror(Z, {ZORP_E_LIMIT, ZORP_LIMIT, -1, 0, -1});
  zorp_free(Z);
}

}  // namespace
