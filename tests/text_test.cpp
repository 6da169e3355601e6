// Program text kept as text below level 3: values that are runs of the
// program's own bytes, printed, joined, quoted and run, and what reading,
// printing and running such text costs.
#include <gtest/gtest.h>

#include <stdexcept>

#include "harness.h"

// The RFC 2279 form of code point c (one to six bytes).
static std::string utf8(uint32_t c) {
  std::string s;
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  int n = c < 0x800 ? 1 : c < 0x10000 ? 2 : c < 0x200000 ? 3 : c < 0x4000000 ? 4 : 5;
  static const unsigned char lead[6] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  s += static_cast<char>(lead[n] + (c >> (6 * n)));
  while (n--) s += static_cast<char>(0x80 + ((c >> (6 * n)) & 0x3F));
  return s;
}

// The same program at levels 0 and 2 through the executable: the same
// output and status, and at level 0 the same messages (level 2 may add its
// warning).
static void bothforms(const std::string &prog, const std::string &out, const std::string &err, int status) {
  Invocation r;
  r.args = {"-o"};
  r.in = prog;
  Result fast = run(r);
  EXPECT_TRUE(fast.out == out) << "level 0: " << prog;
  EXPECT_EQ(fast.err, err) << "level 0: " << prog;
  EXPECT_EQ(fast.status, status) << "level 0: " << prog;
  r.args = {"-o", "-d2"};
  Result two = run(r);
  EXPECT_TRUE(two.out == out) << "level 2: " << prog;
  EXPECT_EQ(two.status, status) << "level 2: " << prog;
}

// Every boundary between the lengths of the UTF-8 forms, inside a quote
// that is printed, in a quote inside it, run as a command from the
// program, from a quote and from what is left of a quote after a "^".
TEST(Text, EveryFormLengthPrintedAndRun) {
  const uint32_t points[] = {0x00,      0x7F,      0x80,      0x7FF,      0x800,     0xFFFF,
                             0x10000,   0x1FFFFF,  0x200000,  0x3FFFFFF,  0x4000000, 0x7FFFFFFF};
  for (uint32_t c : points) {
    const std::string e = utf8(c);
    const std::string unknown = "Attempt to execute unknown command " + std::to_string(c) + "\n";
    bothforms("(" + e + ")S", e, "", 0);
    bothforms("(x" + e + "y)S", "x" + e + "y", "", 0);
    bothforms("((" + e + ")" + e + "(" + e + e + "))S", "(" + e + ")" + e + "(" + e + e + ")", "", 0);
    bothforms("((" + e + "))aS", "((" + e + "))", "", 0);
    bothforms(e, "", unknown, 1);
    bothforms("(ok)S" + e + "(never)S", "ok", unknown, 1);
    bothforms("(" + e + ")^", "", unknown, 1);
    bothforms("(()^" + e + ")^", "", unknown, 1);
    bothforms("((x)S()^" + e + "(y)S):^", "x", unknown, 1);
  }
}

// The reader's faults in a form cut short, too long or broken, at every
// length, inside quotes as outside: the same message at level 0 as where
// the program is made of elements.
TEST(Text, FaultsOfEveryFormLength) {
  const std::string first = "Error: UTF-8 input contains invalid first byte in character\n";
  const std::string next = "Error: UTF-8 input contains invalid subsequent byte in character\n";
  const std::string shortest = "Error: UTF-8 character has a non-shortest representation\n";
  const uint32_t longest[] = {0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};
  for (int n = 1; n <= 5; n++) {
    const std::string e = utf8(longest[n - 1]);
    const std::string cut = e.substr(0, e.size() - 1);
    // the smallest value of this length written one byte longer
    const uint32_t small[] = {0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    std::string over = utf8(small[n - 1]);
    if (n < 5) {
      static const unsigned char lead[6] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
      std::string o(1, static_cast<char>(lead[n + 1]));
      // the same bits behind one more lead bit
      uint32_t c = small[n - 1];
      for (int k = n; k >= 0; k--) o += static_cast<char>(0x80 + ((c >> (6 * k)) & 0x3F));
      over = o;
    } else {
      over.clear();
    }
    for (const std::string &pre : {std::string(), std::string("("), std::string("(a(b)")}) {
      const std::string post = pre.empty() ? "" : pre == "(" ? ")" : ")";
      for (int level : {0, 2, 3}) {
        Invocation r;
        r.args = {"-o", "-d" + std::to_string(level)};
        auto expect = [&](const std::string &prog, const std::string &err) {
          r.in = prog;
          Result res = run(r);
          EXPECT_EQ(res.out, "") << level << " " << prog;
          EXPECT_EQ(res.err, err) << level << " " << prog;
          EXPECT_EQ(res.status, 1) << level << " " << prog;
        };
        expect(pre + cut, next);                       // cut off by the end of input
        expect(pre + cut + post + "S", next);          // by the ")" or the "S" behind it
        expect(pre + cut + "x" + post, next);          // by an ASCII byte
        expect(pre + e.substr(1) + post, first);       // a continuation byte first
        if (!over.empty()) expect(pre + over + post, shortest);
        expect(pre + "\xFE" + post, first);
        expect(pre + "\xFF" + post, first);
        // a fault after an unmatched ")" is not reached
        expect(pre + ")" + cut, pre.empty() ? "Error: Unmatched )\n" : next);
      }
    }
  }
}

// Runs of the program's text joined, quoted, copied, dropped and run, in
// every arrangement the commands make of them.
class TextRuns : public ::testing::TestWithParam<Case> {};

TEST_P(TextRuns, Run) {
  const Case &c = GetParam();
  bothforms(c.in, c.out, c.err, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Level0, TextRuns,
    ::testing::Values(
        Case{"joined", {}, "(ab(c))(d(e)f)*S", "ab(c)d(e)f", "", 0},
        Case{"joined_other_order", {}, "(ab(c))(d(e)f)~*S", "d(e)fab(c)", "", 0},
        Case{"joined_then_quoted", {}, "(a(b)c)(d)*aS", "(a(b)cd)", "", 0},
        Case{"quoted_then_joined", {}, "(a)a(b)a~*S", "(b)(a)", "", 0},
        Case{"copied_and_joined_to_itself", {}, "(ab):*:*S", "abababab", "", 0},
        Case{"copied_and_dropped", {}, "(ab):!S(cd):~!S", "abcd", "", 0},
        Case{"joined_behind_and_in_front", {}, "(b)(c)*(a)~*(d)*S", "abcd", "", 0},
        Case{"shared_left_part", {}, "(a):(b)*SS", "aba", "", 0},
        Case{"shared_right_part", {}, "(b):(a)~*SS", "abb", "", 0},
        Case{"on_its_own_chain", {}, "(y):(x)~*~*S", "xyy", "", 0},
        // "^" in the middle of a join: the part before it runs, the part
        // after it waits, the value it runs comes between
        Case{"eval_in_middle_of_join", {}, "(d)(c)(S)(b)(S^)(S)*^", "bcd", "", 0},
        Case{"eval_in_middle_of_part", {}, "(d)(c)(S)(b)(S^S)()*^", "bcd", "", 0},
        Case{"eval_at_start_of_second_part", {}, "(d)(c)((S)^)(b)(S)(^S)*^", "bcd", "", 0},
        Case{"eval_at_end_of_each_part", {}, "(b)(a)((S)^)((S)^)*^", "ab", "", 0},
        Case{"eval_shared_text_twice", {}, "(:S)(S)*:(a)~^(b)~^", "aabb", "", 0},
        // a text held twice, run twice with a "^" in its middle: the second
        // run goes through what the first left of it
        Case{"eval_in_middle_of_shared_text_twice", {}, "((a)S(())^!(b)S):^^", "abab", "", 0},
        Case{"eval_in_middle_of_shared_long_text_twice", {}, "((a)S(())^!" + repeat("(b)!", 20) + "(b)S):^^",
             "abab", "", 0},
        // the same, the first "^" running nothing the first time and a
        // value the second, when nothing else holds the text
        Case{"eval_before_cut_in_text_run_again", {}, "(^(a)S(())^!(b)S):()~^(())~^", "abab", "", 0},
        Case{"eval_text_left_on_stack", {}, "((a)S):^S", "a(a)S", "", 0},
        Case{"eval_quoted_text", {}, "(x)(S)a(^)*^", "x", "", 0},
        Case{"eval_nested_quotes", {}, "(3)(2)(1)((S)^S)^S", "123", "", 0},
        Case{"tail_call_from_text", {}, "(y)(z)(!(S)^):(S)*^", "zy", "", 0},
        Case{"tail_call_into_own_text", {}, "(a)(b)(S)(^):^S", "ba", "", 0},
        Case{"quote_then_cat", {}, "(a)(b(c))*(d)*S", "ab(c)d", "", 0},
        Case{"quote_then_cat_empty", {}, "(a)()*()(b)**S", "ab", "", 0},
        Case{"quote_then_cat_underflow", {}, "(a)!(b)*", "", "Error: Stack underflow in *\n", 1},
        Case{"empty_quotes", {}, "()()()**aS", "()", "", 0},
        Case{"quine", {}, "(:aSS):aSS", "(:aSS):aSS", "", 0},
        Case{"underflow_in_text", {}, "(x)(~)^", "", "Error: Stack underflow in ~\n", 1},
        Case{"eval_underflow_in_text", {}, "(^)^", "", "Error: Stack underflow in ^\n", 1},
        Case{"unknown_after_eval_in_text", {}, "(()^ )^", "", "Attempt to execute unknown command 32\n", 1},
        Case{"unknown_after_text_ends", {}, "((x)S)^ ", "x", "Attempt to execute unknown command 32\n", 1},
        Case{"left_on_stack", {}, "(a(b)c)", "", "", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A program nested a million levels deep, run level by level: each level
// pushes the next (a quote as long as the rest of the program) and runs it.
// Pushing a quote costs the same whatever its length, so the run is linear;
// were a quote's end looked for in its text, it would be quadratic, some
// 10^12 bytes, far beyond the CPU-time limit.
TEST(Text, DeepNestingRunsLevelByLevel) {
  const size_t n = 1000000;
  std::string prog = repeat("(", n) + "(x)S" + repeat(")^", n);
  Invocation r;
  r.args = {"-o", tempfile(prog)};
  r.cpulimit = 20;
  Result res = run(r);
  EXPECT_EQ(res.out, "x");
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.status, 0);
  // and a quote as deep, printed and run
  r.args = {"-o", tempfile(repeat("(", n) + repeat(")", n) + ":S^")};
  res = run(r);
  EXPECT_TRUE(res.out == repeat("(", n - 1) + repeat(")", n - 1)) << res.out.size() << " bytes";
  EXPECT_EQ(res.status, 0);
}

#ifndef ZORP_SANITIZED
// A large text printed, and a long program of small statements run, in
// little more address space than the program's size: its bytes, read once
// (into a buffer that grows by doubling), and tables of a fifth of that.
// The program made of elements needs sizeof(el) bytes for every character.
TEST(Text, LargeTextInAboutItsOwnSize) {
  SKIP_IF(novmlimit());
  const long long hi = emptyprogramneed();
  // 57 bytes of text: ASCII, characters of two, three and four bytes, a
  // quote, a line end
  const std::string piece = "Some text with \xC3\xA9, \xE2\x82\xAC and \xF0\x9F\x98\x80 (a (quoted) part)\tin it.\n";
  const size_t size = 64 << 20;
  const std::string text = repeat(piece, size / piece.size());
  const long long limit = hi + 3 * static_cast<long long>(size) + (16LL << 20);
  Result res;
  EXPECT_TRUE(runsunder(limit, tempfile("(" + text + ")S"), &res)) << res.err;
  EXPECT_TRUE(res.out == text) << res.out.size() << " bytes";
  // statements that print a part of the text each and drop another
  const std::string stmt = "(" + piece + ")S(" + piece + "):!!";
  const size_t count = size / stmt.size();
  EXPECT_TRUE(runsunder(limit, tempfile(repeat(stmt, count)), &res)) << res.err;
  EXPECT_TRUE(res.out == repeat(piece, count)) << res.out.size() << " bytes";
}
#endif

// ---- the check of the text in blocks
//
// Below level 3 the text is checked in blocks of 64 bytes of the reader's
// buffer, which holds a "(" of its own before the program: the program's
// byte at offset i is the buffer's byte i + 1, and a block starts at each
// offset 64 * k - 1 (63, 127, ...).
//
// These tables run some thousands of programs, so they run them through
// the library, in this process, where the command line would only pass the
// text in and the bytes out (and an emulator or wine would start it for
// each). Each runs below level 3 as text, and again with a step hook, under
// which the reader makes elements and the loop checks as at level 3.

// One state for every run, given back when the tests end.
static zorp_State *state() {
  static struct holder {
    zorp_State *Z = zorp_new(nullptr, nullptr);
    ~holder() { zorp_free(Z); }
  } h;
  return h.Z;
}

// The program at levels 0 and 2, as text and as elements: the output and
// status it should have, and at level 0 its messages.
static void blockforms(const std::string &prog, const std::string &out, const std::string &err, int status) {
  for (int level : {0, 2})
    for (bool elements : {false, true}) {
      Outcome r = runon(state(), prog, level, ZORP_UNDERLOAD, elements);
      const std::string how = std::string(elements ? "elements" : "text") + " at level " + std::to_string(level);
      EXPECT_TRUE(r.out == out) << how << ": " << prog;
      if (level == 0) {
        EXPECT_EQ(r.err, err) << how << ": " << prog;
      }
      EXPECT_EQ(r.status, status ? ZORP_FAILED : ZORP_OK) << how << ": " << prog;
    }
}

// A quote long enough that the block after the one before it is not the
// last, printed where it is reached.
static const std::string longtail = "(" + std::string(100, 'y') + ")S";

// Characters of every length that end in the last byte of a block, start
// in its first, or run from one block into the next, at the first block's
// end and the second's, in a quote that is printed, run as a command, and
// with more blocks after them or none.
TEST(TextBlocks, CharactersAcrossBlockBoundaries) {
  const uint32_t points[] = {0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x1FFFFF, 0x200000, 0x3FFFFFF, 0x4000000, 0x7FFFFFFF};
  for (uint32_t c : points) {
    const std::string e = utf8(c);
    const std::string unknown = "Attempt to execute unknown command " + std::to_string(c) + "\n";
    for (size_t block : {63, 127}) {
      // before: how many of its bytes come before the block starts
      for (size_t before = 0; before <= e.size(); before++) {
        const size_t at = block - before;
        for (const std::string &tail : {std::string(), longtail}) {
          const std::string out = tail.empty() ? "" : std::string(100, 'y');
          // printed from a quote whose "(" is at offset 0
          blockforms("(" + std::string(at - 1, 'x') + e + ")S" + tail, std::string(at - 1, 'x') + e + out, "", 0);
          // and in a quote of its own, the "(" in the block before
          blockforms(padto(at - 1) + "(" + e + ")S" + tail, e + out, "", 0);
          // run
          blockforms(padto(at) + e + tail, "", unknown, 1);
          blockforms(padto(at - 1) + "(" + e + ")^" + tail, "", unknown, 1);
        }
      }
    }
  }
}

// Runs a program at levels 0 and 2, as text and as elements, and at level
// 3, and expects one message, nothing on standard output, status 1.
static void faultat(const std::string &prog, const std::string &err) {
  for (int level : {0, 2, 3})
    for (bool elements : {false, true}) {
      if (level == 3 && elements) continue;  // level 3 makes elements anyway
      Outcome r = runon(state(), prog, level, ZORP_UNDERLOAD, elements);
      const std::string how = std::string(elements ? "elements" : "text") + " at level " + std::to_string(level);
      EXPECT_EQ(r.out, "") << how << ": " << prog;
      EXPECT_EQ(r.err, err) << how << ": " << prog;
      EXPECT_EQ(r.status, ZORP_FAILED) << how << ": " << prog;
    }
}

static const std::string unmatchedmsg = "Error: Unmatched )\n";
static const std::string firstmsg = "Error: UTF-8 input contains invalid first byte in character\n";
static const std::string nextmsg = "Error: UTF-8 input contains invalid subsequent byte in character\n";
static const std::string shortestmsg = "Error: UTF-8 character has a non-shortest representation\n";
static const std::string endmsg = "Error: Expected ) at end of input\n";

// Each fault of the text with the byte that makes it in the last byte of a
// block, in the first of the next and one after, at the first two block
// boundaries; with more blocks after it, the first of them with a fault of
// its own, or none. The faults found where each form has characters ahead
// of the fault in its block, then where the fault comes first in it.
TEST(TextBlocks, FaultsAtBlockBoundaries) {
  const std::string e2 = "\xC3\xA9", e3 = "\xE2\x82\xAC", e4 = "\xF0\x9F\x98\x80";
  for (size_t block : {63, 127}) {
    for (size_t at : {block - 1, block, block + 1}) {
      for (const std::string &tail : {std::string(), longtail, longtail + "\xFF"}) {
        const struct {
          std::string prog;  // the byte at `at` is its fault
          const std::string &err;
        } cases[] = {
            {padto(at) + ")" + tail, unmatchedmsg},
            {padto(at - 2) + e2 + ")" + tail, unmatchedmsg},
            {padto(at) + "\x80" + tail, firstmsg},
            {padto(at) + "\xFF" + tail, firstmsg},
            {padto(at - 2) + e2 + "\xBF" + tail, firstmsg},
            {padto(at - 1) + "\xC3x" + tail, nextmsg},
            {padto(at - 1) + "\xC3(" + tail, nextmsg},
            {padto(at - 1) + "\xC3)" + tail, nextmsg},
            {padto(at - 2) + "\xE2\x82x" + tail, nextmsg},
            {padto(at - 3) + "\xF0\x9F\x98(" + tail, nextmsg},
            {padto(at - 3) + e3 + "\xC3" + e4 + tail, nextmsg},
            {padto(at - 1) + "\xC1\xBF" + tail, shortestmsg},
            {padto(at - 1) + "\xE0\x9F\xBF" + tail, shortestmsg},
            {padto(at - 1) + "\xF0\x8F\xBF\xBF" + tail, shortestmsg},
            {padto(at - 1) + "\xF8\x87\xBF\xBF\xBF" + tail, shortestmsg},
        };
        for (const auto &c : cases) faultat(c.prog, c.err);
      }
      faultat(padto(at - 1) + "(" + longtail + "\xC3\xA9(", endmsg);
    }
  }
}

// An unmatched ")" and a fault of UTF-8 in one block, or in two blocks one
// after the other, in both orders: the first in the text is reported.
TEST(TextBlocks, FirstFaultInTheTextWins) {
  const std::string e2 = "\xC3\xA9";
  for (size_t at : {10, 62, 63, 64, 126, 127}) {
    faultat(padto(at) + ")" + e2 + "ab\xFF" + longtail, unmatchedmsg);
    faultat(padto(at) + ")" + e2 + "\xC3x" + longtail, unmatchedmsg);
    faultat(padto(at) + "\xFF" + e2 + "ab)" + longtail, firstmsg);
    faultat(padto(at) + e2 + "\xC3)" + longtail, nextmsg);
    // the fault of UTF-8 in the next block
    faultat(padto(at) + ")" + std::string(70, 'z') + "\xFF" + longtail, unmatchedmsg);
    faultat(padto(at) + "\xFF" + std::string(70, 'z') + ")" + longtail, firstmsg);
    // a ")" before a character whose bad byte is in the next block, and
    // after one
    faultat(padto(at - 1) + ")\xC3" + std::string(70, 'z'), unmatchedmsg);
    faultat(padto(at) + "\xE2\x82)" + std::string(70, 'z'), nextmsg);
    // "(" never closed, after a fault
    faultat("(" + padto(at) + "\xFF", firstmsg);
    faultat("(" + padto(at) + e2, endmsg);
  }
}

// The text ending at every offset of its first blocks: a quote printed, a
// quote never closed, a character cut off by the end.
TEST(TextBlocks, TextEndsAtEveryOffset) {
  for (size_t len = 3; len < 200; len++) {
    blockforms("(" + std::string(len - 3, 'x') + ")S", std::string(len - 3, 'x'), "", 0);
    faultat("(" + std::string(len - 1, 'x'), endmsg);
    faultat(std::string(len - 1, '(') + ")", endmsg);
    if (len >= 4) faultat("(" + std::string(len - 3, 'x') + "\xE2\x82", nextmsg);
    faultat(padto(len < 4 ? 4 : len) + ")", unmatchedmsg);
  }
}

// ---- text built by joining
//
// Below level 3 a short text that nobody else holds, joined behind a value
// that nobody else holds, goes into a buffer of bytes (a run) at the
// value's end. These cases build such values and print, copy, quote, join
// and run them; each runs as text and as elements (under a step hook, where
// no run is made), at levels 0 and 2.
class BuiltRuns : public ::testing::TestWithParam<Case> {};

TEST_P(BuiltRuns, Run) {
  const Case &c = GetParam();
  blockforms(c.in, c.out, c.err, c.status);
}

// The text of a quote with n characters "y" (more than a run takes at once).
static const std::string ylong = "(" + std::string(70, 'y') + ")";

INSTANTIATE_TEST_SUITE_P(
    Level0, BuiltRuns,
    ::testing::Values(
        Case{"characters", {}, "(a)(b)*(c)*S", "abc", "", 0},
        Case{"texts", {}, "(ab)(cd)*(e(f)g)*S", "abcde(f)g", "", 0},
        Case{"every_form_length", {}, "(\xC3\xA9)(\xE2\x82\xAC)*(\xF0\x9F\x98\x80)*(\xFD\xBF\xBF\xBF\xBF\xBF)*S",
             "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFD\xBF\xBF\xBF\xBF\xBF", "", 0},
        // the buffer grows many times over
        Case{"grown", {}, "(<)" + repeat("(xyz)*", 3000) + "S", "<" + repeat("xyz", 3000), "", 0},
        Case{"long_piece_linked", {}, "(a)" + ylong + "*(b)*(c)*S", "a" + std::string(70, 'y') + "bc", "", 0},
        Case{"behind_long_text", {}, ylong + "(b)*(c)*S", std::string(70, 'y') + "bc", "", 0},
        // the run at the end is held twice: it is not grown
        Case{"copy_not_grown", {}, "(a)(b)*:(c)*SS", "abcab", "", 0},
        Case{"shared_last_run_not_grown", {}, "(b)(c)*:(a)~*(d)*SS", "abcdbc", "", 0},
        Case{"shared_piece_not_taken", {}, "(c):(a)(b)*~*(d)*SS", "abcdc", "", 0},
        // held twice after a join whose place the memo of joins keeps
        Case{"copy_behind_memo_not_grown", {}, "(x)(y)~~*(z)*:(w)*SS", "xyzwxyz", "", 0},
        Case{"copy_put_behind_not_grown", {}, "(x)(y)~~*(w)~~*:(a)~*(z)*SS", "axywzxyw", "", 0},
        Case{"printed_twice", {}, "(a)(b)*:SS", "abab", "", 0},
        Case{"joined_to_itself", {}, "(a)(b)*:*(c)*S", "ababc", "", 0},
        Case{"dropped", {}, "(a)(b)*!(c)S", "c", "", 0},
        Case{"in_front", {}, "(b)(c)*(a)~*(d)*S", "abcd", "", 0},
        Case{"built_in_front_of_built", {}, "(c)(d)*(a)(b)*~*S", "abcd", "", 0},
        Case{"quoted", {}, "(a)(b)*a(c)*S", "(ab)c", "", 0},
        Case{"quoted_and_run", {}, "(z)(y)(S)(S)*a^^", "yz", "", 0},
        // run: commands, quotes in it, quotes in those, joins from it
        Case{"run", {}, "(x)(y)(S)(S)*^", "yx", "", 0},
        Case{"run_grown_by_characters", {}, "(x)(y)(z)(S)(S)*(S)*^", "zyx", "", 0},
        Case{"run_quote", {}, "(x)(S)((b)S)*^", "xb", "", 0},
        Case{"run_nested_quote", {}, "(x)(S)(((b)S)^)*^", "xb", "", 0},
        Case{"run_deep_quote", {}, "(x)(S)(((((b)S)))^^^)*^", "xb", "", 0},
        Case{"run_empty_and_one_character_quotes", {}, "(()S)((c)S)*((\xC3\xA9)S)*^", "c\xC3\xA9", "", 0},
        Case{"run_joins_into_run", {}, "(x)(y)*((z)*)((w)*)*^S", "xyzw", "", 0},
        Case{"run_joins_long_into_run", {}, "(x)(y)*(" + ylong + "*)((w)*)*^S", "xy" + std::string(70, 'y') + "w", "", 0},
        // "^" inside a run: the rest waits, once where nothing else holds
        // the run, twice (through what the first run left) where the stack
        // holds it too
        Case{"eval_in_run", {}, "(d)(c)(S)(b)(S^)(S)*^", "bcd", "", 0},
        Case{"eval_in_shared_run_twice", {}, "((a)S)((())^!(b)S)*:^^", "abab", "", 0},
        Case{"evals_in_shared_run_twice", {}, "(()^)(()^)*(()^(a)S)*:^^", "aa", "", 0},
        Case{"evals_behind_quotes_in_shared_run", {}, "(((x)!)^)((^)!)*((b)S)*:^^", "bb", "", 0},
        Case{"eval_nothing_in_run", {}, "(a)(()^)(S)*^", "a", "", 0},
        Case{"eval_last_in_run", {}, "(b)(a)(S)((S)^)*^", "ab", "", 0},
        Case{"tail_call_from_run", {}, "(y)(z)(!(S))(^)*:(S)*^", "zy", "", 0},
        Case{"unknown_in_run", {}, "(S)(()^)(x)*^", "", "Attempt to execute unknown command 120\n", 1},
        Case{"unknown_form_in_run", {}, "(()^)(\xE2\x82\xAC)*^", "", "Attempt to execute unknown command 8364\n", 1},
        Case{"unknown_after_eval_in_run", {}, "(a)(()^)( )*^", "", "Attempt to execute unknown command 32\n", 1},
        Case{"underflow_in_run", {}, "(~)(~)*^", "", "Error: Stack underflow in ~\n", 1},
        Case{"left_on_stack", {}, "(a)(b)*", "", "", 0}),
    [](const auto &info) { return std::string(info.param.name); });

#ifndef ZORP_SANITIZED
// Underload that replaces the top value f by f repeated n times (n >= 1),
// in O(log n) commands: N(1) is nothing, N(2k) = N(k):*, N(2k+1) =
// :N(k):**.
static std::string numeral(size_t n) {
  if (n == 1) return "";
  return n % 2 ? ":" + numeral(n / 2) + ":**" : numeral(n / 2) + ":*";
}

// Values built in the shapes that cost most, each in time and memory linear
// in the number of joins: under an address-space limit of twice the
// program, `per` bytes a join and what the empty program needs, and a
// CPU-time limit that a cost growing as the square would pass a hundred
// times over. Each prints, at a small size, what the checking loop prints.
struct Shape {
  const char *name;
  std::string (*prog)(size_t n);
  std::string (*out)(size_t n);
  size_t n;
  long long per;  // bytes a join may take
};

static const Shape shapes[] = {
    // in front and behind by turns
    {"alternating", [](size_t n) { return "(m)" + repeat("(f)~*(b)*", n) + "S"; },
     [](size_t n) { return std::string(n, 'f') + "m" + std::string(n, 'b'); }, 1000000, 96},
    // behind a copy, the copy dropped, then behind what nobody else holds
    {"shared_then_not", [](size_t n) { return "(x)" + repeat(":(y)*~!(z)*", n) + "S"; },
     [](size_t n) { return "x" + repeat("yz", n); }, 1000000, 256},
    {"quoted_between", [](size_t n) { return "(x)" + repeat("(y)*a", n) + "S"; },
     [](size_t n) { return repeat("(", n) + "xy" + repeat(")y", n - 1) + ")"; }, 1000000, 128},
    // a text built of commands, run twice: held twice the first time
    {"run", [](size_t n) { return "()" + repeat("(()(!)^)*", n) + ":^^(done)S"; }, [](size_t) { return std::string("done"); },
     1000000, 256},
    {"one_byte_joins", [](size_t n) { return "(0)((x)*)" + numeral(n) + "^S"; },
     [](size_t n) { return "0" + std::string(n, 'x'); }, 10000000, 4},
    {"in_front", [](size_t n) { return "(x)" + repeat("(y)~*", n) + "S"; },
     [](size_t n) { return std::string(n, 'y') + "x"; }, 1000000, 96},
    {"built_in_front", [](size_t n) { return "(x)" + repeat("(y)(z)*~*", n) + "S"; },
     [](size_t n) { return repeat("yz", n) + "x"; }, 1000000, 256},
};

TEST(BuiltShapes, LinearTimeAndMemory) {
  SKIP_IF(novmlimit());
  SKIP_IF(nocpulimit());
  const long long hi = emptyprogramneed();
  for (const Shape &s : shapes) {
    const std::string prog = s.prog(s.n);
    const long long limit = hi + 2 * static_cast<long long>(prog.size()) + s.per * static_cast<long long>(s.n) + (16LL << 20);
    Result res;
    EXPECT_TRUE(runsunder(limit, tempfile(prog), &res, 20)) << s.name << ": " << res.err << " status " << res.status;
    EXPECT_TRUE(res.out == s.out(s.n)) << s.name << ": " << res.out.size() << " bytes";
    blockforms(s.prog(300), s.out(300), "", 0);
  }
}

// A run that outgrows the address space: the run ends with the message of
// every allocation that fails, nothing printed.
TEST(BuiltShapes, RunOutOfMemory) {
  SKIP_IF(novmlimit());
  Invocation r;
  r.args = {"-o", tempfile("(0)((x)*)" + numeral(size_t(1) << 28) + "^S")};
  r.vmlimit = emptyprogramneed() + (64LL << 20);
  Result res = run(r);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "Error: Out of memory\n");
  EXPECT_EQ(res.status, 1);
}
#endif
