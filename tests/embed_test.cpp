// The library (zorp.h) against the real executable: the same program at the
// same level gives the same bytes on both streams and the same status, run
// after run on one state.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "harness.h"
#include "zorp.h"

// Both streams go to temporary files (every platform has them) and are
// read back.
static std::string slurp(FILE *f) {
  std::string s;
  char buf[4096];
  std::rewind(f);
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

static Result embedded(const std::string &prog, int mode, int level, FILE *out = nullptr) {
  static zorp_State *Z = zorp_new(nullptr, nullptr);
  FILE *o = std::tmpfile(), *e = std::tmpfile();
  Result r;
  zorp_setmode(Z, mode);
  zorp_setlevel(Z, level);
  zorp_setoutputfile(Z, out ? out : o);
  zorp_seterrorfile(Z, e);
  r.status = zorp_run(Z, prog.data(), prog.size()) == ZORP_OK ? 0 : 1;
  r.out = slurp(o);
  r.err = slurp(e);
  return r;
}

// Programs that end in each way a run can end: normally, with each fatal
// error (some in the middle of printing or of a trace), with an unknown
// command, and with values left on the stack.
static const char *const progs[] = {
    "(Hello, world!)S",
    "(Hello)S\n",
    "(x)(:*:S( )S):::***^!",
    "(:aSS):aSS",
    "(a)(b)~S:S!*a:^S",
    "(\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80)S(\xf8\x88\x80\x80\x80\xfd\xbf\xbf\xbf\xbf\xbf)S",
    "(x))S",
    "((x)S",
    "(ok)S(\xff)",
    "(ok)S(\xc3x)",
    "(\xc0\x80)",
    "(left)(on)",
    "",
    "!", ":", "~", "(x)~", "a", "S", "*", "(x)*", "^",
    "(x)(y)S b",
    "((a)(b)*)(c)*:(d)~*^S:SS",
    "(()a(x)*S):^",
};

TEST(Embed, SameBytesAsTheExecutable) {
  for (const char *p : progs) {
    std::string prog = p;
    for (int level = 0; level <= ZORP_MAXLEVEL; level++) {
      for (int mode : {ZORP_UNDERLOAD, ZORP_UNDERLAMBDA}) {
        if (mode == ZORP_UNDERLAMBDA && level != 3) continue;
        Invocation inv;
        inv.args = {mode == ZORP_UNDERLOAD ? "-o" : "-a", "-d" + std::to_string(level)};
        inv.in = prog;
        Result want = run(inv), got = embedded(prog, mode, level);
        EXPECT_EQ(got.out, want.out) << "level " << level << " program " << prog;
        EXPECT_EQ(got.err, want.err) << "level " << level << " program " << prog;
        EXPECT_EQ(got.status, want.status) << "level " << level << " program " << prog;
      }
    }
  }
}

// Output that cannot be written fails the run as in the executable.
TEST(Embed, WriteFailure) {
  SKIP_IF(nodevfull());
  FILE *full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  Result r = embedded("(hi)S(never)", ZORP_UNDERLOAD, 0, full);
  std::fclose(full);
  EXPECT_EQ(r.err, "Error: Could not write to standard output: No space left on device\n");
  EXPECT_EQ(r.status, 1);
}
