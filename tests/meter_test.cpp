// The meters as a host sees them through zorp.h: the step and work limits,
// which count the same in every loop (the fast one, the checking one a
// step hook selects, the one of level 3 and above), the statistics of a
// run, and the pulse.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "zorp.h"

namespace {

// The steps a level-3 trace shows: its lines, less those that show the
// same as the next line (a lazy cat taken up).
uint64_t tracedsteps(const std::string &err) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < err.size();) {
    size_t nl = err.find('\n', at);
    if (nl == std::string::npos) nl = err.size();
    lines.push_back(err.substr(at, nl - at));
    at = nl + 1;
  }
  uint64_t n = 0;
  for (size_t i = 0; i < lines.size(); i++)
    if (!lines[i].empty() && lines[i][0] == '\t' && (i + 1 == lines.size() || lines[i] != lines[i + 1])) n++;
  return n;
}

struct Metered {
  Outcome r;
  zorp_Stats st;
};

Metered runlimited(zorp_State *Z, const std::string &prog, int level, bool hook, uint64_t steps, uint64_t work) {
  zorp_setlimits(Z, steps, work, 0);
  Metered m;
  m.r = runon(Z, prog, level, ZORP_UNDERLOAD, hook);
  zorp_stats(Z, &m.st);
  zorp_setlimits(Z, 0, 0, 0);
  return m;
}

}  // namespace

// For every program, at every level, with and without a step hook (below
// level 3: the fast loop on the program's text and the checking loop on
// its elements): the smallest step limit that lets it run is its number of
// steps, which is what the level-3 trace shows, and the smallest work
// limit is those steps and the bytes "S" writes. Lazy cats that one loop
// makes and another does not (a value joined behind a chain too long to
// walk below level 3; a quote's contents shared with the program as
// elements, fresh as text) are no steps.
TEST(Meter, StepsAndWorkAreTheSameInEveryLoop) {
  std::string chain = "(a)";
  for (int i = 0; i < 69; i++) chain += "(a)*";
  chain += "(z)!(S)*(x)~^";
  std::string doubled = "(x)";
  for (int i = 0; i < 10; i++) doubled += ":*";
  doubled += "S";
  const struct {
    std::string prog;
    uint64_t steps, bytes;
    int status;
  } cases[] = {
      {"(a)!", 2, 0, ZORP_OK},
      {"(a)(b)*S", 4, 2, ZORP_OK},            // a quote before "*": two steps
      {"(a)a:S!", 5, 3, ZORP_OK},
      {"(x)(y)~*:*S", 7, 4, ZORP_OK},
      {"(y)(z)(!(S)^):(S)*^", 12, 2, ZORP_OK},  // a tail call
      {"(x)(y)(S):*^", 8, 2, ZORP_OK},        // a lazy cat run
      {"(x)(:S)^", 5, 1, ZORP_OK},
      {"(x)(y)a(*)*^S", 9, 2, ZORP_OK},       // a quote element before "*"
      {chain, 217, 141, ZORP_OK},             // in place at level 3, lazy below
      {"(x)((b)*):^^S", 10, 0, ZORP_FAILED},  // quotes of a text that runs twice
      {"(\xc3\xa9)S", 2, 2, ZORP_OK},
      {"((a)b)S", 2, 4, ZORP_OK},
      {"(" + std::string(1000, 'x') + ")S", 2, 1000, ZORP_OK},
      {doubled, 22, 1024, ZORP_OK},
      {"(a)Sq", 3, 1, ZORP_FAILED},           // the unknown command is a step
      {"(a)!!", 3, 0, ZORP_FAILED},
  };
  zorp_State *Z = zorp_new(nullptr, nullptr);
  for (const auto &c : cases) {
    std::string name = c.prog.substr(0, 40);
    EXPECT_EQ(tracedsteps(runon(Z, c.prog, 3).err), c.steps) << name;
    uint64_t work = c.steps + c.bytes;
    for (int level = 0; level <= ZORP_MAXLEVEL; level++)
      for (bool hook : {false, true}) {
        std::string at = name + " at level " + std::to_string(level) + (hook ? " with a hook" : "");
        Metered m = runlimited(Z, c.prog, level, hook, c.steps, 0);
        EXPECT_EQ(m.r.status, c.status) << at;
        EXPECT_EQ(m.st.steps, c.steps) << at;
        EXPECT_EQ(m.st.work, work) << at;
        m = runlimited(Z, c.prog, level, hook, c.steps - 1, 0);
        EXPECT_EQ(m.r.status, ZORP_LIMIT) << at;
        EXPECT_EQ(m.r.msg, "Step limit reached") << at;
        EXPECT_EQ(m.st.steps, c.steps - 1) << at;
        m = runlimited(Z, c.prog, level, hook, 0, work);
        EXPECT_EQ(m.r.status, c.status) << at;
        m = runlimited(Z, c.prog, level, hook, 0, work - 1);
        EXPECT_EQ(m.r.status, ZORP_LIMIT) << at;
        EXPECT_EQ(m.r.msg, "Work limit reached") << at;
        // The work done up to there, which the limit bounds.
        EXPECT_LE(m.st.work, work - 1) << at;
      }
  }
  zorp_free(Z);
}

// Bytes written, through a writer and to a stream, and the peak of element
// memory are there after every run; steps and work only after a metered
// one. A failed run tells what it did up to the failure, and each run
// tells only of itself.
TEST(Meter, StatisticsOfARun) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  zorp_Stats st;
  runon(Z, "(ab)S(c)S", 0);
  zorp_stats(Z, &st);
  EXPECT_EQ(st.outbytes, 3u);
  EXPECT_EQ(st.steps, 0u);  // not metered
  EXPECT_EQ(st.work, 0u);
  EXPECT_GT(st.peakmem, 0u);
  runon(Z, "(ab)S(c)S", 3);  // the newline after each "S" is passed on too
  zorp_stats(Z, &st);
  EXPECT_EQ(st.outbytes, 5u);
  EXPECT_EQ(st.steps, 4u);
  EXPECT_EQ(st.work, 7u);

  FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  zorp_setlevel(Z, 0);
  zorp_setoutputfile(Z, f);
  const char prog[] = "(hello)S";
  EXPECT_EQ(zorp_run(Z, prog, sizeof prog - 1), ZORP_OK);
  zorp_stats(Z, &st);
  EXPECT_EQ(st.outbytes, 5u);
  zorp_setoutput(Z, nullptr, nullptr);
  std::fclose(f);

  // 1001 values held at once, then a run that holds one.
  std::string many = "(x)" + std::string(1000, ':');
  runon(Z, many, 0);
  zorp_stats(Z, &st);
  EXPECT_GE(st.peakmem, 1001 * 2 * sizeof(void *));
  uint64_t big = st.peakmem;
  runon(Z, "(x)S", 0);
  zorp_stats(Z, &st);
  EXPECT_LT(st.peakmem, big);
  EXPECT_EQ(st.outbytes, 1u);

  // Text built by joining, below level 3 bytes in a buffer beside its
  // element: the buffer counts, as the elements of the same text do above.
  runon(Z, "(x)" + repeat("(xy)*", 50000) + "S", 0);
  zorp_stats(Z, &st);
  EXPECT_EQ(st.outbytes, 100001u);
  EXPECT_GE(st.peakmem, 100001u);
  // So they do for a run that fails where its place is looked for again.
  EXPECT_EQ(runon(Z, "(x)" + repeat("(xy)*", 50000) + "!!", 0).msg, "Stack underflow in !");
  zorp_stats(Z, &st);
  EXPECT_GE(st.peakmem, 100001u);

  // Cut short by the output limit, by the step limit, by the reader.
  zorp_setlimits(Z, 0, 0, 4);
  EXPECT_EQ(runon(Z, "(ab)S(cd)S(ef)S", 0).status, ZORP_LIMIT);
  zorp_stats(Z, &st);
  EXPECT_EQ(st.outbytes, 4u);
  zorp_setlimits(Z, 3, 0, 0);
  EXPECT_EQ(runon(Z, "(ab)S(cd)S", 0).status, ZORP_LIMIT);
  zorp_stats(Z, &st);
  EXPECT_EQ(st.steps, 3u);
  EXPECT_EQ(st.work, 5u);
  EXPECT_EQ(st.outbytes, 2u);
  EXPECT_EQ(runon(Z, "(ab)S(", 0).status, ZORP_FAILED);
  zorp_stats(Z, &st);
  EXPECT_EQ(st.steps, 0u);
  EXPECT_EQ(st.outbytes, 0u);
  zorp_free(Z);
}

struct Watch {
  zorp_State *Z;
  std::vector<uint64_t> seen;  // the steps zorp_stats gave at each call
  size_t stopat;               // the call that throws
};

int watchsteps(void *ud, const zorp_View *) {
  Watch &w = *static_cast<Watch *>(ud);
  zorp_Stats st;
  zorp_stats(w.Z, &st);
  w.seen.push_back(st.steps);
  if (w.seen.size() == w.stopat) throw w.stopat;
  return 0;
}

// During a run zorp_stats tells what it has done so far (a hook is called
// once a step is counted), and after a hook left the run by a throw, what
// it had done: before the next call on the state and after it.
TEST(Meter, StatisticsDuringARunAndOfOneAbandoned) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  Watch w{Z, {}, 0};
  zorp_sethook(Z, watchsteps, &w);
  EXPECT_EQ(zorp_run(Z, "(a)(b)*S", 8), ZORP_OK);
  EXPECT_EQ(w.seen, (std::vector<uint64_t>{1, 2, 3, 4}));
  w = Watch{Z, {}, 3};
  bool thrown = false;
  try {
    zorp_run(Z, "(a)(b)*S", 8);
  } catch (size_t) {
    thrown = true;
  }
  EXPECT_TRUE(thrown);
  zorp_Stats st;
  zorp_stats(Z, &st);
  EXPECT_EQ(st.steps, 3u);
  EXPECT_EQ(zorp_sethook(Z, nullptr, nullptr), ZORP_OK);  // takes back the run
  zorp_stats(Z, &st);
  EXPECT_EQ(st.steps, 3u);
  zorp_free(Z);
}

// The work the pulse is told of is what was done up to then: no more than
// the step hook is told of at the next step.
struct PulseAndHook {
  zorp_State *Z;
  uint64_t pulsed;  // the work at the last pulse, 0 once a step came after it
  int pulses, ahead;
};

TEST(Meter, PulseToldOfTheWorkDone) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  PulseAndHook w{Z, 0, 0, 0};
  auto work = [](zorp_State *S) {
    zorp_Stats st;
    zorp_stats(S, &st);
    return st.work;
  };
  zorp_setpulse(
      Z,
      [](void *ud) {
        PulseAndHook &p = *static_cast<PulseAndHook *>(ud);
        zorp_Stats st;
        zorp_stats(p.Z, &st);
        p.pulsed = st.work;
        p.pulses++;
      },
      &w);
  zorp_sethook(
      Z,
      [](void *ud, const zorp_View *) {
        PulseAndHook &p = *static_cast<PulseAndHook *>(ud);
        zorp_Stats st;
        zorp_stats(p.Z, &st);
        if (p.pulsed > st.work) p.ahead++;
        p.pulsed = 0;
        return 0;
      },
      &w);
  zorp_setlimits(Z, 1 << 18, 0, 0);
  for (int level : {0, 3}) {
    zorp_setlevel(Z, level);
    w.pulses = w.ahead = 0;
    EXPECT_EQ(zorp_run(Z, "(:^):^", 6), ZORP_LIMIT);
    EXPECT_GE(w.pulses, 2) << level;
    EXPECT_EQ(w.ahead, 0) << level;
    EXPECT_EQ(work(Z), uint64_t{1} << 18) << level;
  }
  zorp_free(Z);
}

// The pulse comes as the work goes on: in a loop, and while a long text
// built by doubling prints.
TEST(Meter, PulseComesWhileTheRunGoesOn) {
  std::string doubled = "(x)";
  for (int i = 0; i < 20; i++) doubled += ":*";
  doubled += "S";
  const struct {
    std::string prog;
    uint64_t steps;
    int status;
  } cases[] = {
      {"(:^):^", 1 << 20, ZORP_LIMIT},
      {doubled, 0, ZORP_OK},
  };
  zorp_State *Z = zorp_new(nullptr, nullptr);
  int pulses = 0;
  zorp_setpulse(Z, [](void *ud) { ++*static_cast<int *>(ud); }, &pulses);
  for (const auto &c : cases)
    for (int level : {0, 3}) {
      std::string at = c.prog.substr(0, 20) + " at level " + std::to_string(level);
      pulses = 0;
      zorp_setlimits(Z, c.steps, 0, 0);
      // Level 3 without the trace, which would be long.
      zorp_setlevel(Z, level);
      zorp_setoutput(Z, [](void *, const void *, size_t) { return 0; }, nullptr);
      zorp_seterror(Z, nullptr, nullptr);
      EXPECT_EQ(zorp_run(Z, c.prog.data(), c.prog.size()), c.status) << at;
      // About every 65,536 units: of 2^20 and more, at least 8.
      EXPECT_GE(pulses, 8) << at;
    }
  zorp_free(Z);
}
