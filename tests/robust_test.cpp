// Resource exhaustion, output failures and internal invariants.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "harness.h"
#include "underload.h"

#ifndef _WIN32
#include <signal.h>
#endif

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

// Elements released in a long loop are handed out again. Each of 131,072
// passes builds and drops a value of lazy cats, one of quotes with nothing
// inside, copies of it, and runs quotes it made: some 95 elements, which
// would take 380 MiB in all if they were not reused.
TEST(Robust, ReleasedElementsAreReused) {
  SKIP_IF(novmlimit());
  std::string pass = "(x)a" + repeat("(y)*", 30) + "!" + "()a" + repeat("()a*", 15) + repeat(":!", 8) + "!" +
                     repeat("(x)a^!", 8);
  Invocation r;
  r.args = {"-o", tempfile("()(" + pass + ")" + repeat(":*", 17) + "^(done)S")};
  r.vmlimit = 16L << 20;
  Result res = run(r);
  EXPECT_EQ(res.out, "done");
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.status, 0);
}

// Element blocks take only the address space they use, even while a new
// block is being made: a program that holds a known number of elements at
// once runs under a limit of what the empty program needs, plus those
// elements, plus 1 MiB. The number is chosen so that the elements nearly
// fill the blocks they take (of 1 MiB, then 4 MiB each), whose unused rest
// would count against the 1 MiB.
TEST(Robust, AddressSpaceIsWhatTheElementsUse) {
  SKIP_IF(novmlimit());
  const long long hi = emptyprogramneed();
  const size_t n = 2129000;  // the characters of one quote, read before any runs
  std::string text = tempfile("(" + repeat("x", n) + ")!");
  EXPECT_TRUE(runsunder(hi + static_cast<long long>(n * sizeof(zorp::el)) + (1LL << 20), text))
      << "empty program " << (hi >> 20) << " MiB, elements " << (n * sizeof(zorp::el) >> 20) << " MiB";
}

// Near the memory limit a long print goes on with the buffers it has, or
// fails at once: a value of 16 MiB built by doubling is printed under
// address-space limits swept in steps of 16 KiB around the least it runs
// under, each run within a CPU-time limit of 2 s (it needs a few
// hundredths; where a buffer's growth was tried again at every element
// written, it took 40 s and more just below that least limit). Each run
// prints the whole text, or nothing and "Out of memory".
TEST(Robust, PrintNearTheMemoryLimit) {
  SKIP_IF(novmlimit());
  SKIP_IF(nocpulimit());
  const std::string text = tempfile("(xy)" + repeat(":*", 23) + "S"), out = tempfile("");
  const size_t size = size_t(2) << 23;
  auto attempt = [&](long long limit) {
    Invocation r;
    r.args = {"-o", text};
    r.vmlimit = limit;
    r.cpulimit = 2;
    r.stdoutpath = out;
    try {
      Result res = run(r);
      std::ifstream f(out, std::ios::binary);
      res.out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      return res;
    } catch (const std::runtime_error &) {  // too small even to start
      return Result{};
    }
  };
  const std::string whole = repeat("xy", size / 2);
  long long lo = emptyprogramneed() - (1 << 20), hi = lo + (16 << 20);
  while (hi - lo > (16 << 10)) {
    long long mid = (lo + hi) / 2;
    (attempt(mid).status == 0 ? hi : lo) = mid;
  }
  for (long long limit = hi - (512 << 10); limit <= hi + (512 << 10); limit += 16 << 10) {
    Result res = attempt(limit);
    if (res.status == -1) continue;  // could not start
    if (res.status == 0) {
      EXPECT_TRUE(res.out == whole) << "limit " << limit << ": " << res.out.size() << " bytes";
      EXPECT_EQ(res.err, "") << "limit " << limit;
    } else {
      EXPECT_EQ(res.err, "Error: Out of memory\n") << "limit " << limit;
      EXPECT_EQ(res.status, 1) << "limit " << limit;
      EXPECT_EQ(res.out, "") << "limit " << limit;
    }
  }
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
  // The reason is that of the write that failed, however long before the
  // flush: a value larger than stdio's buffer fails as it is handed over.
  // At level 3 the newline after "S" is written only by the flush at exit.
  const std::string big = "(x)" + repeat(":*", 17) + "S";  // 128 KiB
  const struct {
    const char *level;
    std::string text;
  } cases[] = {{"-d0", big}, {"-d3", big}, {"-d5", big}, {"-d6", big}, {"-d6", "(x)" + repeat(":*", 10) + "S"}, {"-d3", "()S"}};
  for (const auto &c : cases) {
    r.args = {"-o", c.level, tempfile(c.text)};
    res = run(r);
    EXPECT_NE(res.err.find("Error: Could not write to standard output: No space left on device\n"), std::string::npos)
        << c.level << " " << c.text.size();
    EXPECT_EQ(res.status, 1);
  }
}

TEST(Robust, ClosedStdout) {
  Invocation r;
  r.closestdout = true;
  r.args = {"-o", "-d3", tempfile("(x)S")};
  Result res = run(r);
  EXPECT_NE(res.err.find("Error: Could not write to standard output: Bad file descriptor\n"), std::string::npos);
  EXPECT_EQ(res.status, 1);
}

// Standard output a pipe whose reader has gone, where that does not end
// the process (SIGPIPE ignored; Windows has no such signal): the write
// fails as a broken pipe, whether at the final flush, in the middle of the
// run, or at a write made step by step.
TEST(Robust, BrokenPipe) {
  const std::string small = tempfile("(x)S"), big = tempfile("(" + repeat("x", 1 << 17) + ")S(y)S");
  for (const auto &c : std::vector<std::pair<const char *, std::string>>{{"-d0", small}, {"-d0", big}, {"-d3", small}}) {
    Invocation r;
    r.brokenpipe = true;
    r.args = {"-o", c.first, c.second};
    Result res = run(r);
    EXPECT_NE(res.err.find("Error: Could not write to standard output: Broken pipe\n"), std::string::npos)
        << c.first;
    EXPECT_EQ(res.status, 1) << c.first;
  }
}

// The first write to standard output that fails ends the run: a text of
// 2^50 bytes, which would take hours to walk to its end, fails within a
// CPU-time limit (far above the few milliseconds needed), with the message
// and status of any failed write; a pipe without a reader, with SIGPIPE at
// its default, ends the process by the signal. (From level 3 on, the trace
// before "S" would itself write the text, to standard error.)
TEST(Robust, FailedWriteEndsTheRunAtOnce) {
  SKIP_IF(nocpulimit());
#ifndef _WIN32
  const std::string path = tempfile("(x)" + repeat(":*", 50) + "S(never)S");
  enum { DEVFULL, CLOSED, NOREADER, NOREADER_SIGPIPE } const kinds[] = {DEVFULL, CLOSED, NOREADER, NOREADER_SIGPIPE};
  for (int level = 0; level <= 2; level++)
    for (auto kind : kinds) {
      if (kind == DEVFULL && nodevfull()) continue;
      Invocation r;
      r.args = {"-o", "-d" + std::to_string(level), path};
      r.cpulimit = 10;
      std::string err = "Error: Could not write to standard output: ";
      int status = 1;
      switch (kind) {
        case DEVFULL:
          r.stdoutpath = "/dev/full";
          err += "No space left on device\n";
          break;
        case CLOSED:
          r.closestdout = true;
          err += "Bad file descriptor\n";
          break;
        case NOREADER:
        case NOREADER_SIGPIPE:
          r.brokenpipe = true;
          r.sigpipe = kind == NOREADER_SIGPIPE;
          err += "Broken pipe\n";
          if (kind == NOREADER_SIGPIPE) err = "", status = 128 + SIGPIPE;
          break;
      }
      Result res = run(r);
      EXPECT_EQ(res.err, err) << "level " << level << ", kind " << kind;
      EXPECT_EQ(res.status, status) << "level " << level << ", kind " << kind;
    }
#endif
}

// At every level the walk that writes a value stops at the first write to
// standard output that fails: counted by strace, the run makes at most two
// writes to it (the one that failed, and the flush as the run ends) where
// going on to the end of the text would make dozens. The texts are long
// enough to be handed to the stream in many blocks: 256 MiB where shared
// texts are remembered and copied (they are gathered up to 64 MiB before
// they are written), 512 KiB from level 5 on, where every element is
// walked. Standard error, where the traces of the higher levels write those
// texts too, is thrown away.
TEST(Robust, FailedWriteStopsTheWalkAtEveryLevel) {
  std::string strace;
  SKIP_IF(nostrace(&strace));
  SKIP_IF(nodevfull());
#ifndef _WIN32
  const std::string large = tempfile("(x)" + repeat(":*", 28) + "S"), small = tempfile("(x)" + repeat(":*", 19) + "S");
  const std::string log = tempfile("");
  for (int level = 0; level <= 7; level++) {
    Invocation r;
    r.args = {"-o", "-d" + std::to_string(level), level < 5 ? large : small};
    r.stdoutpath = "/dev/full";
    r.stderrpath = "/dev/null";
    r.under = {strace, "-qq", "-o", log, "-P", "/dev/full", "-e", "trace=write"};
    EXPECT_EQ(run(r).status, 1) << "level " << level;
    std::ifstream f(log);
    size_t writes = 0;
    for (std::string line; std::getline(f, line);) writes += line.rfind("write(1,", 0) == 0;
    EXPECT_LE(writes, 2u) << "level " << level;
  }
#endif
}

// The count marks of level 6 taken out of a program's output.
static std::string nomarks(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    size_t j = i + 1;
    if (s[i] == '[')
      while (j < s.size() && isdigit(static_cast<unsigned char>(s[j]))) j++;
    if (j > i + 1 && j < s.size() && s[j] == ']')
      i = j;
    else
      out += s[i];
  }
  return out;
}

// No program, at any level, breaks a count or a stack (every failure would
// say "Error: "), and each prints the same texts at every level: from level
// 3 each "S" is followed by a newline, and from level 6 the texts carry
// count marks.
TEST(Robust, InvariantsHoldAtEveryLevel) {
  struct {
    const char *prog;
    std::vector<std::string> prints;  // what each "S" writes
    int status;
  } cases[] = {
      {"(Hello, world!)S", {"Hello, world!"}, 0},
      {"(:aSS):aSS", {"(:aSS)", ":aSS"}, 0},
      {"(x)(:*:S( )S):::***^!", {"xx", " ", "xxxx", " ", "xxxxxxxx", " ", "xxxxxxxxxxxxxxxx", " "}, 0},
      {"(world!)(Hello, )a(S)*^S", {"Hello, ", "world!"}, 0},
      {"(y)(z)(!(S)^):(S)*^", {"z", "y"}, 0},
      {"(a)(b)(S)(^):^S", {"b", "a"}, 0},
      {"(x):*!", {}, 0},
      {"(y):(x)~*~*S", {"xyy"}, 0},
      {"(b):(a)~*SS", {"ab", "b"}, 0},
      {"(a):(b)*SS", {"ab", "a"}, 0},
      {"(c)(b)(a)(S):*^S", {"a", "b", "c"}, 0},
      {"(0)((x)*)(:*):*:*^^S", {"0" + repeat("x", 16)}, 0},
      {"(x)aa:*a:^S", {"((x))((x))"}, 0},
      {"((a)(b)*(c)~*:^):^", {}, 1},  // ends on an unknown command
  };
  for (const auto &c : cases)
    for (int level = 0; level <= 7; level++) {
      Result r = prog(c.prog, {"-o", "-d" + std::to_string(level)});
      std::string want;
      for (const auto &t : c.prints) want += level > 2 ? t + "\n" : t;
      EXPECT_EQ(r.err.find("Error: "), std::string::npos) << c.prog << " at level " << level;
      EXPECT_EQ(level > 5 ? nomarks(r.out) : r.out, want) << c.prog << " at level " << level;
      EXPECT_EQ(r.status, c.status) << c.prog << " at level " << level;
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
