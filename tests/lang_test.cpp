// Whole programs through the executable: the commands, concatenation and
// evaluation, and what each debug level writes.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>

#include "harness.h"

static const std::string WARN = "Warning: Stack was not empty at program exit\n";

// Five values, each a run of ASCII, a 6-byte character that starts 1 to 5
// bytes before the end of a 32 KiB output buffer, and more ASCII, which
// must not go past that end; as the program, or as what it prints.
static std::string bufferedge(bool program) {
  const std::string six = "\xFD\xBF\xBF\xBF\xBF\xBF";
  std::string s;
  for (size_t k = 1; k <= 5; k++) {
    std::string v = repeat("x", 32768 - k) + six + repeat("y", 32768);
    s += program ? "(" + v + ")S" : v;
  }
  return s;
}

// n values "(c)(c)", each a quote of its own 2-byte character c shared by
// both sides of a join, all joined into one value and printed while a copy
// stays on the stack; as the program, or as what it prints.
static std::string sharedparts(int n, bool program) {
  std::string s;
  for (int i = 0; i < n; i++) {
    int c = 0x100 + i;
    std::string ch = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    s += program ? "(" + ch + ")a:*" : "(" + ch + ")(" + ch + ")";
  }
  return program ? s + repeat("*", n - 1) + ":S" : s;
}

// The program comes on standard input (`in`), as in every table.
class Lang : public ::testing::TestWithParam<Case> {};

TEST_P(Lang, Run) {
  const Case &c = GetParam();
  Invocation r;
  r.args = c.args;
  r.in = c.in;
  expectcase(run(r), c);
}

INSTANTIATE_TEST_SUITE_P(
    Level0, Lang,
    ::testing::Values(
        Case{"dup_prints_twice", {"-o"}, "(x):SS", "xx", "", 0},
        Case{"swap", {"-o"}, "(a)(b)~SS", "ab", "", 0},
        Case{"drop", {"-o"}, "(a)(b)!S", "a", "", 0},
        Case{"enclose", {"-o"}, "(x)aS", "(x)", "", 0},
        Case{"enclose_empty", {"-o"}, "()aS", "()", "", 0},
        Case{"print_empty", {"-o"}, "()S", "", "", 0},
        Case{"cat", {"-o"}, "(a)(b)*S", "ab", "", 0},
        Case{"cat_empty_left", {"-o"}, "()(b)*S", "b", "", 0},
        Case{"cat_empty_right", {"-o"}, "(a)()*S", "a", "", 0},
        Case{"cat_both_empty", {"-o"}, "()()*S", "", "", 0},
        Case{"cat_with_itself", {"-o"}, "(a):*S", "aa", "", 0},
        Case{"cat_onto_own_tail", {"-o"}, "(y):(x)~*~*S", "xyy", "", 0},
        Case{"cat_in_place_shared_tail", {"-o"}, "(b):(a)~*SS", "abb", "", 0},
        Case{"cat_twice_in_place", {"-o"}, "(ab)(c)*(d)*S", "abcd", "", 0},
        Case{"cat_shared_left", {"-o"}, "(a):(b)*SS", "aba", "", 0},
        Case{"run_shared_join_twice", {"-o"}, "(:S)(S)*:(a)~^(b)~^", "aabb", "", 0},
        Case{"eval", {"-o"}, "(a)(S)^", "a", "", 0},
        Case{"eval_empty", {"-o"}, "()^", "", "", 0},
        Case{"eval_keeps_shared_copy", {"-o"}, "((a)S):^S", "a(a)S", "", 0},
        Case{"tail_call", {"-o"}, "(y)(z)(!(S)^):(S)*^", "zy", "", 0},
        Case{"eval_self_continuation_once", {"-o"}, "(a)(b)(S)(^):^S", "ba", "", 0},
        Case{"nested_eval_order", {"-o"}, "(3)(2)(1)((S)^S)^S", "123", "", 0},
        Case{"unicode_roundtrip", {"-o"}, "(\xE2\x82\xAC\xF0\x9F\x98\x80)aS", "(\xE2\x82\xAC\xF0\x9F\x98\x80)", "", 0},
        // unknown commands stop the run without an end-of-run report
        Case{"space_is_unknown", {"-o", "-d1"}, "(x)(a)S b", "a", "Attempt to execute unknown command 32\n", 1},
        Case{"trailing_newline", {"-o"}, "(hi)S\n", "hi", "Attempt to execute unknown command 10\n", 1},
        Case{"letter_is_unknown", {"-o"}, "b", "", "Attempt to execute unknown command 98\n", 1},
        // underflow in every command
        Case{"underflow_drop", {"-o"}, "!", "", "Error: Stack underflow in !\n", 1},
        Case{"underflow_dup", {"-o"}, ":", "", "Error: Stack underflow in :\n", 1},
        Case{"underflow_swap", {"-o"}, "(x)~", "", "Error: Stack underflow in ~\n", 1},
        Case{"underflow_enclose", {"-o"}, "a", "", "Error: Stack underflow in a\n", 1},
        Case{"underflow_print", {"-o"}, "(x)SS", "x", "Error: Stack underflow in S\n", 1},
        Case{"underflow_cat", {"-o"}, "(x)*", "", "Error: Stack underflow in *\n", 1},
        Case{"underflow_eval", {"-o"}, "^", "", "Error: Stack underflow in ^\n", 1},
        Case{"empty_value_is_not_empty_stack", {"-o"}, "()!()~", "", "Error: Stack underflow in ~\n", 1},
        // "*" after a quote takes a shortcut that pops once; elsewhere it pops twice
        Case{"underflow_cat_empty", {"-o"}, "*", "", "Error: Stack underflow in *\n", 1},
        Case{"underflow_cat_one_value", {"-o"}, "(x)a*", "", "Error: Stack underflow in *\n", 1},
        Case{"underflow_swap_empty", {"-o"}, "~", "", "Error: Stack underflow in ~\n", 1},
        // the ends of the dispatch table, and beyond it
        Case{"command_127", {"-o"}, "\x7F", "", "Attempt to execute unknown command 127\n", 1},
        Case{"command_128", {"-o"}, "\xC2\x80", "", "Attempt to execute unknown command 128\n", 1},
        Case{"command_largest", {"-o"}, "\xFD\xBF\xBF\xBF\xBF\xBF", "", "Attempt to execute unknown command 2147483647\n", 1},
        // output is gathered in a 32 KiB buffer: a 6-byte character lands
        // 1 to 5 bytes before its end
        Case{"six_bytes_at_buffer_edge", {"-o"}, bufferedge(true), bufferedge(false), "", 0},
        // shared parts printed again from what was remembered of them: a
        // text longer than the buffer, and more parts than the first table holds
        Case{"remembered_text_over_32k", {"-o"}, "(" + repeat("x", 40000) + ")a:*:S",
             "(" + repeat("x", 40000) + ")(" + repeat("x", 40000) + ")", "", 0},
        Case{"many_shared_parts", {"-o"}, sharedparts(1100, true), sharedparts(1100, false), "", 0}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Levels, Lang,
    ::testing::Values(
        Case{"warning_level1", {"-o", "-d1"}, "(x)", "", WARN, 0},
        Case{"warning_level2", {"-o", "-d2"}, "(x)(y)", "", WARN, 0},
        Case{"empty_program_level3", {"-o", "-d3"}, "", "", "\n", 0},
        Case{"trace_level3", {"-o", "-d3"}, "(x)", "", "\t(x)\n" + WARN + "{x} \n", 0},
        Case{"trace_drop_level3", {"-o", "-d3"}, "(a)!", "", "\t(a)!\n\t{a} !\n\n", 0},
        Case{"trace_shows_continuations", {"-o", "-d3"}, "(c)(b)(a)(S):*^S", "a\nb\nc\n",
             "\t(c)(b)(a)(S):*^S\n\t{c} (b)(a)(S):*^S\n\t{c} {b} (a)(S):*^S\n"
             "\t{c} {b} {a} (S):*^S\n\t{c} {b} {a} {S} :*^S\n\t{c} {b} {a} {S} {S} *^S\n"
             "\t{c} {b} {a} {SS} ^S\n\t{c} {b} {a} SSS\n\t{c} {b} {a} SSS\n\t{c} {b} {a} SSS\n"
             "\t{c} {b} SS\n\t{c} S\n\n",
             0},
        Case{"newline_after_print_level3", {"-o", "-d3"}, "(x)S", "x\n", "\t(x)S\n\t{x} S\n\n", 0},
        Case{"counts_on_stdout_level6", {"-o", "-d6"}, "(ab)S", "[1]a[1]b\n",
             "\t[1]([1]a[1]b)[1]S\n[free] [1]([2]a[1]b)[2]S\n\t[1]{[1]a[1]b} [1]S\n"
             "[free] [1]a[1]b\n[free] [1]b\n[free] [1]S\n\n",
             0},
        Case{"dup_print_counts_level6", {"-o", "-d6"}, "(x):SS", "[2]x\n[1]x\n",
             "\t[1]([1]x)[1]:[1]S[1]S\n[free] [1]([2]x)[2]:[1]S[1]S\n\t[1]{[1]x} [1]:[1]S[1]S\n"
             "[free] [1]:[2]S[1]S\n\t[1][1]{[2]x} {[2]x} [1]S[1]S\n[free] [1]S[2]S\n"
             "\t[1]{[1]x} [1]S\n[free] [1]x\n[free] [1]S\n\n",
             0},
        Case{"release_order_level6", {"-o", "-d6"}, "(ab)!", "",
             "\t[1]([1]a[1]b)[1]!\n[free] [1]([2]a[1]b)[2]!\n\t[1]{[1]a[1]b} [1]!\n"
             "[free] [1]a[1]b\n[free] [1]b\n[free] [1]!\n\n",
             0},
        Case{"shared_sides_released_once_level6", {"-o", "-d6"}, "(x):*!", "",
             "\t[1]([1]x)[1]:[1]*[1]!\n[free] [1]([2]x)[2]:[1]*[1]!\n\t[1]{[1]x} [1]:[1]*[1]!\n"
             "[free] [1]:[2]*[1]!\n\t[1][1]{[2]x} {[2]x} [1]*[1]!\n[free] [1]*[2]!\n"
             "\t[1]{[1][2]x[2]x} [1]!\n[free] [1][2]x[2]x\n[free] [1]x\n[free] [1]!\n\n",
             0},
        Case{"flow_level7", {"-o", "-d7"}, "(a)(S)^", "[1]a\n",
             "\t[1]([1]a)[1]([1]S)[1]^\nPushing to the stack.\n[free] [1]([2]a)[2]([1]S)[1]^\n"
             "\t[1]{[1]a} [1]([1]S)[1]^\nPushing to the stack.\n[free] [1]([2]S)[2]^\n"
             "\t[1][1]{[1]a} {[1]S} [1]^\nEvalling the stack.\nTrying tailcat optimisation.\n"
             "Tailcat optimisation succeeded.\n[free] [1]^\n\t[1]{[1]a} [1]S\nSerialising TOS.\n"
             "[free] [1]a\n[free] [1]S\n\n",
             0},
        Case{"wrap_counts_level6", {"-o", "-d6"}, "(x)aS", "[1]([1]x)\n",
             "\t[1]([1]x)[1]a[1]S\n[free] [1]([2]x)[2]a[1]S\n\t[1]{[1]x} [1]a[1]S\n[free] [1]a[2]S\n"
             "\t[1]{[1]([1]x)} [1]S\n[free] [1]([1]x)\n[free] [1]x\n[free] [1]S\n\n",
             0},
        Case{"left_on_stack_counts_level6", {"-o", "-d6"}, "(x):", "",
             "\t[1]([1]x)[1]:\n[free] [1]([2]x)[2]:\n\t[1]{[1]x} [1]:\n[free] [1]:\n" + WARN +
                 "[1][1]{[2]x} {[2]x} \n[free] [1]x\n",
             0},
        // "^" wraps a shared value in a lazy cat with nothing after it: from
        // level 6 running it pushes the empty continuation, shown as a mark
        Case{"empty_continuation_level6", {"-o", "-d6"}, "(b)(a)(S):*^", "[1]a\n[1]b\n",
             "\t[1]([1]b)[1]([1]a)[1]([1]S)[1]:[1]*[1]^\n[free] [1]([2]b)[2]([1]a)[1]([1]S)[1]:[1]*[1]^\n"
             "\t[1]{[1]b} [1]([1]a)[1]([1]S)[1]:[1]*[1]^\n[free] [1]([2]a)[2]([1]S)[1]:[1]*[1]^\n"
             "\t[1][1]{[1]b} {[1]a} [1]([1]S)[1]:[1]*[1]^\n[free] [1]([2]S)[2]:[1]*[1]^\n"
             "\t[1][1][1]{[1]b} {[1]a} {[1]S} [1]:[1]*[1]^\n[free] [1]:[2]*[1]^\n"
             "\t[1][1][1][1]{[1]b} {[1]a} {[2]S} {[2]S} [1]*[1]^\n[free] [1]*[2]^\n"
             "\t[1][1][1]{[1]b} {[1]a} {[1][2]S[2]S} [1]^\n[free] [1]^\n"
             "\t[1][1]{[1]b} {[1]a} [1][1][2]S[2]S\n[free] [1][2][2]S[2]S\n"
             "\t[1][1]{[1]b} {[1]a} [1][2]S[2]S[1]\n[free] [1][4]S[4]S\n"
             "\t[1][1]{[1]b} {[1]a} [2]S[1][2]S[1]\n[free] [1]a\n\t[1]{[1]b} [1]S[1]\n[free] [1]b\n"
             "[free] [1]S\n\n",
             0},
        Case{"continuation_marks_level7", {"-o", "-d7"}, "(b)(a)(S):*^", "[1]a\n[1]b\n",
             "\t[1]([1]b)[1]([1]a)[1]([1]S)[1]:[1]*[1]^\nPushing to the stack.\n"
             "[free] [1]([2]b)[2]([1]a)[1]([1]S)[1]:[1]*[1]^\n"
             "\t[1]{[1]b} [1]([1]a)[1]([1]S)[1]:[1]*[1]^\nPushing to the stack.\n"
             "[free] [1]([2]a)[2]([1]S)[1]:[1]*[1]^\n"
             "\t[1][1]{[1]b} {[1]a} [1]([1]S)[1]:[1]*[1]^\nPushing to the stack.\n"
             "[free] [1]([2]S)[2]:[1]*[1]^\n"
             "\t[1][1][1]{[1]b} {[1]a} {[1]S} [1]:[1]*[1]^\nDuplicating the top stack element.\n"
             "[free] [1]:[2]*[1]^\n"
             "\t[1][1][1][1]{[1]b} {[1]a} {[2]S} {[2]S} [1]*[1]^\nCatting two stack elements.\n"
             "[free] [1]*[2]^\n"
             "\t[1][1][1]{[1]b} {[1]a} {[1][2]S[2]S} [1]^\nEvalling the stack.\nTrying tailcat optimisation.\n"
             "[free] [1]^\n"
             "\t[1][1]{[1]b} {[1]a} [1][1][2]S[2]S\nEvaluating a lazy cat.\nThe cat was nontrivial.\n"
             "[free] [1][2][2]S[2]S\n"
             "\t[1][1]{[1]b} {[1]a} [1][2]S[2]S[1][z]\nEvaluating a lazy cat.\nThe cat was nontrivial.\n"
             "[free] [1][4]S[4]S\n"
             "\t[1][1]{[1]b} {[1]a} [2]S[1][z][2]S[1][z]\nSerialising TOS.\n[free] [1]a\n"
             "Moving back in zerostack.\n\t[1]{[1]b} [1]S[1][z]\nSerialising TOS.\n[free] [1]b\n[free] [1]S\n"
             "Moving back in zerostack.\n\n",
             0},
        // the continuation moved behind the program by the tail call ends
        // with count 1, held by the join
        Case{"tail_call_counts_level6", {"-o", "-d6"}, "(y)(z)(!(S)^):(S)*^", "[1]z\n[1]y\n",
             "\t[1]([1]y)[1]([1]z)[1]([1]![1]([1]S)[1]^)[1]:[1]([1]S)[1]*[1]^\n"
             "[free] [1]([2]y)[2]([1]z)[1]([1]![1]([1]S)[1]^)[1]:[1]([1]S)[1]*[1]^\n"
             "\t[1]{[1]y} [1]([1]z)[1]([1]![1]([1]S)[1]^)[1]:[1]([1]S)[1]*[1]^\n"
             "[free] [1]([2]z)[2]([1]![1]([1]S)[1]^)[1]:[1]([1]S)[1]*[1]^\n"
             "\t[1][1]{[1]y} {[1]z} [1]([1]![1]([1]S)[1]^)[1]:[1]([1]S)[1]*[1]^\n"
             "[free] [1]([2]![1]([1]S)[1]^)[2]:[1]([1]S)[1]*[1]^\n"
             "\t[1][1][1]{[1]y} {[1]z} {[1]![1]([1]S)[1]^} [1]:[1]([1]S)[1]*[1]^\n"
             "[free] [1]:[2]([1]S)[1]*[1]^\n"
             "\t[1][1][1][1]{[1]y} {[1]z} {[2]![1]([1]S)[1]^} {[2]![1]([1]S)[1]^} [1]([1]S)[1]*[1]^\n"
             "[free] [1]([2]S)[2]*[1]^\n"
             "\t[1][1][1][1][1]{[1]y} {[1]z} {[2]![1]([1]S)[1]^} {[2]![1]([1]S)[1]^} {[1]S} [1]*[1]^\n"
             "[free] [1]*[2]^\n"
             "\t[1][1][1][1]{[1]y} {[1]z} {[2]![1]([1]S)[1]^} {[1][2]![1]([1]S)[1]^[1]S} [1]^\n[free] [1]^\n"
             "\t[1][1][1]{[1]y} {[1]z} {[2]![1]([1]S)[1]^} [1][2]![1]([1]S)[1]^[1]S\n"
             "[free] [1][3]![1]([1]S)[1]^[2]S\n"
             "\t[1][1][1]{[1]y} {[1]z} {[2]![1]([1]S)[1]^} [2]![1]([1]S)[1]^[1][1]S\n"
             "[free] [1]![2]([1]S)[1]^\n"
             "\t[1][1]{[1]y} {[1]z} [1]([1]S)[1]^[1][1]S\n[free] [1]([2]S)[2]^\n"
             "\t[1][1][1]{[1]y} {[1]z} {[1]S} [1]^[1][1]S\n[free] [1]^[2]S\n"
             "\t[1][1]{[1]y} {[1]z} [1]S[1]S\n[free] [1]z\n[free] [1]S[2]S\n"
             "\t[1]{[1]y} [1]S\n[free] [1]y\n[free] [1]S\n\n",
             0},
        Case{"lazy_cat_level7", {"-o", "-d7"}, "(x):^", "",
             "\t[1]([1]x)[1]:[1]^\nPushing to the stack.\n[free] [1]([2]x)[2]:[1]^\n"
             "\t[1]{[1]x} [1]:[1]^\nDuplicating the top stack element.\n[free] [1]:[2]^\n"
             "\t[1][1]{[2]x} {[2]x} [1]^\nEvalling the stack.\n[free] [1]^\n"
             "\t[1]{[2]x} [1][2]x\nEvaluating a lazy cat.\nThe cat was nontrivial.\n[free] [1][3]x\n"
             "\t[1]{[2]x} [2]x[1][z]\nAttempt to execute unknown command 120\n",
             1}),
    [](const auto &info) { return std::string(info.param.name); });

// Both streams into one file: diagnostics and output interleave in the order
// they were produced.
TEST(Streams, InterleavedAsProduced) {
  Invocation inv;
  inv.mergeerr = true;
  inv.args = {"-o", "-d3", tempfile("(x)(y)S b")};
  EXPECT_EQ(run(inv).out,
            "\t(x)(y)S b\n\t{x} (y)S b\n\t{x} {y} S b\ny\t{x}  b\n"
            "Attempt to execute unknown command 32\n\n");
  inv.args = {"-o", "-d6", tempfile("(ab)S")};
  EXPECT_EQ(run(inv).out,
            "\t[1]([1]a[1]b)[1]S\n[free] [1]([2]a[1]b)[2]S\n\t[1]{[1]a[1]b} [1]S\n"
            "[1]a[1]b[free] [1]a[1]b\n[free] [1]b\n[free] [1]S\n\n\n");
}

// The lines of stderr that report on the tailcat and tailcall optimisations.
static std::string optlines(const std::string &err) {
  std::istringstream in(err);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find("optimisation") != std::string::npos) out += line + "\n";
  return out;
}

TEST(Optimisations, ChainTest) {
  // both operands are one list: its raised count stops the test at once
  EXPECT_EQ(optlines(prog("(a):*S", {"-o", "-d7"}).err), "");
  // the second join finds its right operand on the left one's chain
  EXPECT_EQ(optlines(prog("(y):(x)~*~*S", {"-o", "-d7"}).err),
            "Trying tailcat optimisation.\nTailcat optimisation succeeded.\n"
            "Trying tailcat optimisation.\n");
}

TEST(Optimisations, TailCall) {
  Result r = prog("(y)(z)(!(S)^):(S)*^", {"-o", "-d7"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[1]z\n[1]y\n");
  std::string lines = optlines(r.err);
  EXPECT_NE(lines.find("Tailcall optimisation.\n"), std::string::npos);
  EXPECT_EQ(lines.find("Tailcall optimisation.\n"), lines.rfind("Tailcall optimisation.\n"));
}

// "^" running a value that starts at the "^" itself: the continuation behind
// it must not be moved into that value, or it runs twice.
TEST(Optimisations, NoTailCallIntoOwnValue) {
  Result r = prog("(a)(b)(S)(^):^S", {"-o", "-d7"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[1]b\n[1]a\n");
  // Only the last "^", running S, moves continuations (an empty one and S).
  EXPECT_EQ(optlines(r.err),
            "Tailcall optimisation.\nTailcall optimisation.\n"
            "Trying tailcat optimisation.\nTailcat optimisation succeeded.\n");
  r = prog("(a)(b)(S)(^):^S");
  EXPECT_EQ(r.out, "ba");
  EXPECT_EQ(r.err, "");
}

// Deep data: printing and releasing must not use the call stack.
TEST(DeepData, EncloseMillionTimes) {
  const size_t n = 1000000;
  std::string nested = repeat("(", n) + "x" + repeat(")", n);
  Result r = prog("(x)" + repeat("a", n) + "S");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == nested) << "output of " << r.out.size() << " bytes";
  r = prog("(x)" + repeat("a", n), {"-o", "-d2"});
  EXPECT_EQ(r.err, WARN);
  EXPECT_EQ(r.status, 0);
}

TEST(DeepData, MillionDeepQuote) {
  const size_t n = 1000000;
  Result r = prog(repeat("(", n) + repeat(")", n) + ":S", {"-o", "-d2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == repeat("(", n - 1) + repeat(")", n - 1)) << "output of " << r.out.size() << " bytes";
  EXPECT_EQ(r.err, WARN);
}

TEST(DeepData, LongChainsOfJoins) {
  // a value doubled 18 times by joining it to itself
  Result r = prog("(x)" + repeat(":*", 18) + "(y)*S", {"-o", "-d2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == repeat("x", 1u << 18) + "y");
  // "(x)*" run 2^18 times from a program built by doubling: the pushed x is
  // shared, so every join wraps the last in a lazy cat, 2^18 deep through
  // their inner lists
  r = prog("()((x)*)" + repeat(":*", 18) + "^S", {"-o", "-d2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == repeat("x", 1u << 18));
}

// Every example prints what its .out file holds.
TEST(Examples, ExpectedOutput) {
  DIR *d = opendir(ZORP_EXAMPLES);
  ASSERT_NE(d, nullptr);
  int seen = 0;
  while (dirent *ent = readdir(d)) {
    std::string name = ent->d_name;
    if (name.size() < 4 || name.compare(name.size() - 3, 3, ".ul") != 0) continue;
    std::string base = std::string(ZORP_EXAMPLES) + "/" + name.substr(0, name.size() - 3);
    std::ifstream f(base + ".out", std::ios::binary);
    ASSERT_TRUE(f) << "no expected output for " << name;
    std::stringstream want;
    want << f.rdbuf();
    Invocation inv;
    inv.args = {"-o", base + ".ul"};
    Result r = run(inv);
    EXPECT_EQ(r.out, want.str()) << name;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(r.status, 0) << name;
    seen++;
  }
  closedir(d);
  EXPECT_GT(seen, 0);
}

// Values that share structure print the same whether their text is walked
// every time (from level 5 on) or copied once written (below level 5); a
// value larger than what is remembered streams out right as well.
static std::string zimin(int levels, std::string *prog) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string z;
  *prog = "()";
  for (int i = 0; i < levels; i++) {
    *prog += ":(" + letters.substr(i, 1) + ")~**";
    z = z + letters[i] + z;
  }
  return z;
}

TEST(SharedText, SameTextWithAndWithoutCopies) {
  const char *progs[] = {
      "(x)aa:*a:*a:*:a~*S", "((a)(b)):*:*a:*:S:*S", "(x):(y)~*:a*:*:**(z)*:SS",
      "(ab):*:*:*a:(c)~**aS(q)(r)*:*:*:^",  // traces of shared continuations too
      "()((x)*):*:*:*:*^:S(y)*aS",          // joins nested through inner lists
      "()((x)a*(y)*):*:*:*^:(z)~*a:*S",
  };
  for (const char *p : progs) {
    Result walked = prog(p, {"-o", "-d5"}), copied = prog(p, {"-o", "-d3"});
    EXPECT_EQ(copied.out, walked.out) << p;
    EXPECT_EQ(copied.err, walked.err) << p;
    EXPECT_EQ(copied.status, walked.status) << p;
  }
  std::string text, z = zimin(12, &text);
  Result walked = prog(text + "S", {"-o", "-d5"}), copied = prog(text + "S", {"-o", "-d0"});
  EXPECT_TRUE(walked.out == z + "\n");
  EXPECT_TRUE(copied.out == z);
}

TEST(SharedText, LargerThanRemembered) {
  std::string text, z = zimin(27, &text);  // 128 MiB of output
  Result r = prog(text + "S");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), z.size());
  EXPECT_TRUE(r.out == z);
}

// "S" on a value nothing else holds releases it in the same walk that writes
// it (below level 5). The parts it shares with the stack, the program or
// itself must print whole and stay intact for later use.
TEST(SharedText, PrintingReleasesOnlyWhatItHeld) {
  struct {
    const char *prog, *out;
  } cases[] = {
      {"(x):*S", "xx"},                                    // the same list on both sides of a join
      {"(ab):(c)*SS", "abcab"},                            // the front is still on the stack
      {"(ab)a:(c)~*(d)*S!", "c(ab)d"},                     // a quote shared with the stack
      {"(a)(b)*a(c)*a:*S", "((ab)c)((ab)c)"},              // fresh quotes, shared then not
      {"(y):(x)~*~*S", "xyy"},                             // a list on its own chain
      {"(q)a:a:*:(r)*~(s)~**:SS", "((q))((q))rs((q))((q))((q))((q))rs((q))((q))"},
      {"()((x)a(y)*:S):*:*^S", "(x)y(x)y(x)y(x)y(x)y"},    // one program run four times
  };
  for (const auto &c : cases) {
    EXPECT_EQ(prog(c.prog).out, c.out) << c.prog;
    Result walked = prog(c.prog, {"-o", "-d5"}), freed = prog(c.prog, {"-o", "-d3"});
    EXPECT_EQ(freed.out, walked.out) << c.prog;
    EXPECT_EQ(freed.err, walked.err) << c.prog;
  }
  std::string deep = "(x)" + repeat("a", 100000);
  Result r = prog(deep + ":S(y)*S");
  EXPECT_TRUE(r.out == repeat("(", 100000) + "x" + repeat(")", 100000) + repeat("(", 100000) + "x" +
                           repeat(")", 100000) + "y");
}
