// The fast loop against the loop a step hook selects, at levels 0 to 2:
// the same bytes on both streams, the same status and failure (zorp_error).
// Below level 3 the fast loop keeps the program as text and the other makes
// elements of it, so this compares the two forms too. On the fuzzer's seeds and on
// programs from a seeded generator, in every build the suite runs in.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "zorp.h"

namespace {

// Both count the same steps and work, so the work limit cuts both short at
// the same step; the bytes of a run cut short are not compared (how much of
// a text was on its way out when the limit came depends on the form). What
// zorp_error says is compared too: the fast loop finds a failing command's
// place in its own way (see findplace in api.cpp).
void compare(zorp_State *Z, const std::string &prog, const std::string &what) {
  for (int level = 0; level <= 2; level++) {
    zorp_Stats sa, sb;
    zorp_Error ea, eb;
    Outcome a = runon(Z, prog, level);
    zorp_stats(Z, &sa);
    zorp_error(Z, &ea);
    Outcome b = runon(Z, prog, level, ZORP_UNDERLOAD, true);
    zorp_stats(Z, &sb);
    zorp_error(Z, &eb);
    EXPECT_EQ(a.status, b.status) << what << " at level " << level;
    EXPECT_EQ(sa.steps, sb.steps) << what << " at level " << level;
    EXPECT_EQ(sa.work, sb.work) << what << " at level " << level;
    if (a.status == ZORP_LIMIT) continue;
    EXPECT_EQ(a.out, b.out) << what << " at level " << level;
    EXPECT_EQ(a.err, b.err) << what << " at level " << level;
    EXPECT_EQ(ea.kind, eb.kind) << what << " at level " << level;
    EXPECT_EQ(ea.command, eb.command) << what << " at level " << level;
    EXPECT_EQ(ea.offset, eb.offset) << what << " at level " << level;
    EXPECT_EQ(ea.built, eb.built) << what << " at level " << level;
  }
}

// A program of commands, quotes nested up to a few levels, text and
// characters of every length, mostly balanced; sometimes cut or broken.
std::string randomprogram(std::mt19937 &rng) {
  static const char *const atoms[] = {"~", ":", "!", "*", "a", "^", "S", "x", "y", " ", "\xc3\xa9", "\xe2\x82\xac",
                                      "\xf0\x9f\x98\x80", "\xf8\x88\x80\x80\x80", "\xfd\xbf\xbf\xbf\xbf\xbf",
                                      ":^", "a*", "~*", "^S"};
  std::uniform_int_distribution<int> atom(0, sizeof atoms / sizeof *atoms - 1), pct(0, 99), len(1, 40);
  std::string s;
  int depth = 0, n = len(rng);
  for (int i = 0; i < n; i++) {
    int r = pct(rng);
    if (r < 22 && depth < 5) {
      s += '(';
      depth++;
    } else if (r < 42 && depth > 0) {
      s += ')';
      depth--;
    } else {
      s += atoms[atom(rng)];
    }
  }
  while (depth-- > 0) s += ')';
  int r = pct(rng);
  if (r < 3 && !s.empty()) s.pop_back();               // cut short
  else if (r < 5) s += ")";                              // one ")" too many
  else if (r < 9) {                                      // a broken form
    static const char *const broken[] = {"\xc3", "\xc0\x80", "\xe0\x82\xa9", "\xf0\x8f\xbf\xbf", "\xf8\x87\xbf\xbf\xbf",
                                          "\xfc\x83\xbf\xbf\xbf\xbf", "\x80", "\xbf", "\xfe", "\xff", "\xe2\x82"};
    s.insert(s.size() / 2, broken[pct(rng) % (sizeof broken / sizeof *broken)]);
  }
  else if (r < 11) s.insert(0, "(");                     // never closed
  return s;
}

}  // namespace

TEST(Model, FastLoopAsTheCheckingLoop) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  ASSERT_NE(Z, nullptr);
  zorp_setlimits(Z, 0, 200000, 0);
  DIR *d = opendir(ZORP_CORPUS);
  ASSERT_NE(d, nullptr);
  while (dirent *ent = readdir(d)) {
    std::string name = ent->d_name;
    if (name[0] == '.') continue;
    std::ifstream f(std::string(ZORP_CORPUS) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string seed = ss.str();
    if (seed.empty()) continue;
    compare(Z, seed.substr(1), name);  // the first byte picks the fuzzer's level
  }
  closedir(d);
  std::mt19937 rng(19);
  for (int i = 0; i < 3000; i++) {
    std::string p = randomprogram(rng);
    compare(Z, p, "random program " + std::to_string(i) + ": " + p);
  }
  zorp_free(Z);
}
