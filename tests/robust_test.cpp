// Resource exhaustion, output failures and internal invariants.
#include <gtest/gtest.h>

#include "harness.h"

#ifndef ZORP_SANITIZED
// Data that grows without bound ends with a plain error, not a signal.
TEST(Robust, OutOfMemory) {
  SKIP_IF(novmlimit());
  Invocation r;
  r.args = {"-o", tempfile("((x)~:^):^")};
  r.vmlimit = 256L << 20;
  Result res = run(r);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "Error: Out of memory\n");
  EXPECT_EQ(res.status, 1);
}

// Values printed and released a great many times (each in the walk that
// writes it) leave nothing behind: 65,536 values of 31 lazy cats and a
// quote each would take 64 MiB if they stayed.
TEST(Robust, PrintedValuesAreReleased) {
  SKIP_IF(novmlimit());
  Invocation r;
  r.args = {"-o", tempfile("((x)a" + repeat("(y)*", 30) + "S)" + repeat(":*", 16) + "^")};
  r.vmlimit = 16L << 20;
  Result res = run(r);
  EXPECT_TRUE(res.out == repeat("(x)" + repeat("y", 30), 65536));
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.status, 0);
}
#endif

// Output that cannot be written is a failure, seen at the first flush.
TEST(Robust, FullDevice) {
  SKIP_IF(nodevfull());
  Invocation r;
  r.stdoutpath = "/dev/full";
  r.args = {"-o", tempfile("(hi)S(never)")};
  Result res = run(r);
  EXPECT_EQ(res.err, "Error: Could not write to standard output: No space left on device\n");
  EXPECT_EQ(res.status, 1);
  r.args = {};  // the usage text, flushed at exit
  res = run(r);
  EXPECT_EQ(res.err, "Error: Could not write to standard output: No space left on device\n");
  EXPECT_EQ(res.status, 1);
  r.args = {"-o", tempfile("(nothing printed)")};
  EXPECT_EQ(run(r).status, 0);
}

TEST(Robust, ClosedStdout) {
  Invocation r;
  r.closestdout = true;
  r.args = {"-o", "-d3", tempfile("(x)S")};
  Result res = run(r);
  EXPECT_NE(res.err.find("Error: Could not write to standard output: Bad file descriptor\n"), std::string::npos);
  EXPECT_EQ(res.status, 1);
}

// No program, at any level, breaks a count or a stack.
TEST(Robust, InvariantsHoldAtEveryLevel) {
  const char *progs[] = {
      "(Hello, world!)S", "(:aSS):aSS", "(x)(:*:S( )S):::***^!", "(world!)(Hello, )a(S)*^S",
      "(y)(z)(!(S)^):(S)*^", "(a)(b)(S)(^):^S", "(x):*!", "(y):(x)~*~*S", "(b):(a)~*SS",
      "(a):(b)*SS", "(c)(b)(a)(S):*^S", "(0)((x)*)(:*):*:*^^S", "(x)aa:*a:^S",
      "((a)(b)*(c)~*:^):^",  // ends on an unknown command
  };
  for (const char *p : progs)
    for (int level = 0; level <= 7; level++) {
      Result r = prog(p, {"-o", "-d" + std::to_string(level)});
      EXPECT_EQ(r.err.find("Internal error"), std::string::npos) << p << " at level " << level;
      EXPECT_EQ(r.err.find("Sanity check failed"), std::string::npos) << p << " at level " << level;
      EXPECT_EQ(r.err.find("Error: "), std::string::npos) << p << " at level " << level;
    }
}

// Long programs and tall stacks.
TEST(Robust, Scale) {
  Result r = prog(repeat("(x)!", 500000) + "(done)S");
  EXPECT_EQ(r.out, "done");
  EXPECT_EQ(r.status, 0);
  r = prog("(x)" + repeat(":", 1000000), {"-o", "-d2"});
  EXPECT_EQ(r.err, "Warning: Stack was not empty at program exit\n");
  EXPECT_EQ(r.status, 0);
}
