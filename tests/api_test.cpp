// The library as a host uses it, through zorp.h alone: states that run at
// once on several threads and inside one another's step hooks, an
// allocator that fails, the limits and the interrupt, writers that fail,
// and a state that runs program after program, failing in every way,
// exactly and without leaving anything behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#endif

#include "harness.h"
#include "zorp.h"

namespace {

// A fresh state for one run: what the others are compared with.
Outcome fresh(const std::string &prog, int level) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  Outcome r = runon(Z, prog, level);
  zorp_free(Z);
  return r;
}

// Programs that use every part of the machine: joins in place and lazy,
// shared texts printed (remembered), tail calls, deep nesting, UTF-8, and
// failures of several kinds.
const char *const progs[] = {
    "(Hello, world!)S",
    "(x)(:*:S( )S):::***^!",
    "(:aSS):aSS",
    "((a)(b)*)(c)*:(d)~*^S:SS",
    "(\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80)S",
    "(()a(x)*S):^",
    "(ab):*:*:*:*:*:*:*:*:*:*:*:*S",
    "(((((((((((deep)))))))))))aaaaS^S",
    "(x)(y)S b",
    "(ok)S(\xff)",
    "(left)(on)",
    "(*)S:",
    "(!S)(S)(x)~^^",
};

// --------------------------------------------------------------- threads --

// Each thread has a state of its own and runs the programs over and over at
// a level of its own: every output as a fresh state gives it. Outcome under
// ThreadSanitizer (the tsan preset) this also shows that no two states
// share anything they write.
TEST(Api, ThreadsRunAtOnce) {
  const int nthreads = 4, rounds = 20;
  std::vector<std::vector<Outcome>> want(nthreads);
  for (int t = 0; t < nthreads; t++)
    for (const char *p : progs) want[t].push_back(fresh(p, (t * 3) % (ZORP_MAXLEVEL + 1)));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < nthreads; t++)
    threads.emplace_back([&, t] {
      zorp_State *Z = zorp_new(nullptr, nullptr);
      int level = (t * 3) % (ZORP_MAXLEVEL + 1);
      for (int k = 0; k < rounds; k++)
        for (size_t i = 0; i < sizeof progs / sizeof *progs; i++) {
          // Each thread goes through the programs in its own order.
          size_t j = (i + static_cast<size_t>(t)) % (sizeof progs / sizeof *progs);
          if (!(runon(Z, progs[j], level) == want[t][j])) bad++;
        }
      zorp_free(Z);
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---------------------------------------------------------------- nesting --

struct Nest {
  zorp_State *inner;
  std::string prog;
  Outcome want;
  int steps = 0, bad = 0;
};

int nesthook(void *ud, const zorp_View *) {
  Nest &n = *static_cast<Nest *>(ud);
  n.steps++;
  if (!(runon(n.inner, n.prog, n.steps % (ZORP_MAXLEVEL + 1)) == fresh(n.prog, n.steps % (ZORP_MAXLEVEL + 1))))
    n.bad++;
  return 0;
}

// A step hook of one state runs a program on another at every step: both
// runs are exact, and the outer one goes on as if nothing had happened.
TEST(Api, RunInsideAStepHook) {
  int steps = 0;
  for (const char *p : progs) {
    Outcome want = fresh(p, 2);
    zorp_State *A = zorp_new(nullptr, nullptr), *B = zorp_new(nullptr, nullptr);
    Nest n{B, "(in)(:*)^S(x)(y)*S", {}};
    zorp_sethook(A, nesthook, &n);
    Outcome got = runon(A, p, 2);
    EXPECT_EQ(got, want) << p;
    steps += n.steps;
    EXPECT_EQ(n.bad, 0) << p;
    zorp_free(B);
    zorp_free(A);
  }
  EXPECT_GT(steps, 100);
}

// The hook sees the machine: the stack (top first), the rest of the
// program and the continuations, as text; and it may stop the run.
struct Seen {
  std::vector<std::string> lines;
  int stopat = 0;
};

std::string textof(const zorp_View *v, const zorp_Value *x) {
  char buf[64];
  int cut = 0;
  size_t n = zorp_text(v, x, buf, sizeof buf, &cut);
  return std::string(buf, n) + (cut ? "..." : "");
}

int seehook(void *ud, const zorp_View *v) {
  Seen &s = *static_cast<Seen *>(ud);
  std::string line;
  for (const zorp_Cell *c = zorp_view_stack(v); c; c = zorp_cell_below(c)) line += "[" + textof(v, zorp_cell_value(c)) + "]";
  line += " " + textof(v, zorp_view_rest(v));
  for (const zorp_Cell *c = zorp_view_conts(v); c; c = zorp_cell_below(c)) line += " |" + textof(v, zorp_cell_value(c));
  s.lines.push_back(line);
  return s.stopat && static_cast<int>(s.lines.size()) == s.stopat;
}

TEST(Api, StepView) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  Seen s;
  zorp_sethook(Z, seehook, &s);
  Outcome r = runon(Z, "(:)(!)*(c)~^!", 0);
  EXPECT_EQ(r.status, ZORP_OK) << r;
  std::vector<std::string> want = {
      " (:)(!)*(c)~^!", "[:] (!)*(c)~^!", "[!][:] *(c)~^!", "[:!] (c)~^!", "[c][:!] ~^!", "[:!][c] ^!",
      "[c] :!!", "[c][c] !!", "[c] !",
  };
  EXPECT_EQ(s.lines, want);
  // A text longer than the buffer is cut, and says so.
  s = Seen{};
  runon(Z, "(" + std::string(100, 'x') + ")!", 0);
  ASSERT_GE(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[1], "[" + std::string(64, 'x') + "...] !");
  // A hook that returns non-zero ends the run.
  s = Seen{};
  s.stopat = 3;
  r = runon(Z, "(:^):^", 0);
  EXPECT_EQ(r.status, ZORP_INTERRUPTED);
  EXPECT_EQ(r.err, "Error: Interrupted\n");
  EXPECT_EQ(s.lines.size(), 3u);
  zorp_free(Z);
}

// ------------------------------------------------------------- allocator --

// Every allocation a run makes fails in turn: the run ends with the
// out-of-memory status and message (or, where the allocation was one the
// serializer can do without, exactly), nothing is left allocated but the
// state, and the next run on the same state is exact.
TEST(Api, AllocationFailsAnywhere) {
  // A shared text of 64 KiB (remembered, and more than the first buffer),
  // joins and lazy cats.
  const std::string prog = "(ab):*:*:*:*:*:*:*:*:*:*:*:*:*:*:*S(x)(:*:S( )S):::***^!";
  for (int level : {0, 3, 6}) {
    Counting c;
    zorp_State *Z = zorp_new(countalloc, &c);
    ASSERT_NE(Z, nullptr);
    const long base = c.outstanding;
    const size_t basebytes = c.bytes;
    long before = c.calls;
    Outcome want = runon(Z, prog, level);
    ASSERT_EQ(want.status, ZORP_OK) << want;
    long n = c.calls - before;
    ASSERT_GT(n, 2);
    int failed = 0;
    for (long k = 1; k <= n; k++) {
      c.failat = c.calls + k;
      Outcome r = runon(Z, prog, level);
      c.failat = 0;
      if (r.status == ZORP_NOMEM) {
        failed++;
        EXPECT_EQ(r.msg, "Out of memory");
        const std::string m = "Error: Out of memory\n";
        EXPECT_TRUE(r.err.size() >= m.size() && r.err.compare(r.err.size() - m.size(), m.size(), m) == 0)
            << "allocation " << k << ": " << r;
      } else {
        EXPECT_EQ(r, want) << "allocation " << k;
      }
      EXPECT_EQ(c.outstanding, base) << "allocation " << k;
      EXPECT_EQ(c.bytes, basebytes) << "allocation " << k;
      EXPECT_EQ(runon(Z, prog, level), want) << "after allocation " << k;
    }
    EXPECT_GT(failed, 0);
    zorp_free(Z);
    EXPECT_EQ(c.outstanding, 0);
  }
  // A state that cannot be made is null.
  Counting c;
  c.failat = 1;
  EXPECT_EQ(zorp_new(countalloc, &c), nullptr);
}

// zorp_text from a hook: what it writes and says of the cut, for every
// size against the text's (*cut starts at neither 0 nor 1).
struct TextAt {
  int step = 0, at = 0;
  size_t cap = 0;
  bool nobuf = false;
  std::string got;
  int cut = 7;
};

int texthook(void *ud, const zorp_View *v) {
  TextAt &t = *static_cast<TextAt *>(ud);
  if (++t.step != t.at) return 0;
  char buf[16];
  size_t n = zorp_text(v, zorp_cell_value(zorp_view_stack(v)), t.nobuf ? nullptr : buf, t.cap, &t.cut);
  t.got.assign(buf, t.nobuf ? 0 : n);
  return 0;
}

TEST(Api, TextAndItsCut) {
  const struct {
    std::string value;
    size_t cap;
    bool nobuf;
    std::string got;
    int cut;
  } cases[] = {
      {"abc", 3, false, "abc", 0},  {"abc", 16, false, "abc", 0}, {"abc", 2, false, "ab", 1},
      {"", 4, false, "", 0},        {"abc", 0, false, "", 1},     {"(x)y", 3, false, "(x)", 1},
      {"(x)y", 4, false, "(x)y", 0}, {"abc", 10, true, "", 1},
  };
  zorp_State *Z = zorp_new(nullptr, nullptr);
  for (const auto &c : cases) {
    TextAt t;
    t.at = 2;
    t.cap = c.cap;
    t.nobuf = c.nobuf;
    zorp_sethook(Z, texthook, &t);
    EXPECT_EQ(runon(Z, "(" + c.value + ")!", 0).status, ZORP_OK);
    EXPECT_EQ(t.got, c.got) << c.value << " in " << c.cap;
    EXPECT_EQ(t.cut, c.cut) << c.value << " in " << c.cap;
  }
  zorp_free(Z);
}

// zorp_text borrows the state's serializer, error writer and exit, and puts
// them back: after a text cut short, or whose walk ran out of memory, the
// run goes on exactly, to its end or to a failure of its own; inside the
// hook the state is still in its run (a setting is refused) and says
// nothing of the text's failure.
struct Borrow {
  TextAt t;
  Counting *c;
  bool nomem;
  int setlevel = -1;
  std::string msg;
};

int borrowhook(void *ud, const zorp_View *v) {
  Borrow &b = *static_cast<Borrow *>(ud);
  if (b.nomem && b.t.step + 1 == b.t.at) b.c->failat = b.c->calls + 1;
  texthook(&b.t, v);
  if (b.t.step == b.t.at) {
    b.c->failat = 0;
    b.msg = zorp_message(b.c->Z);
    b.setlevel = zorp_setlevel(b.c->Z, 2);
  }
  return 0;
}

TEST(Api, TextPutsTheStateBack) {
  const std::string deep = std::string(3000, '(') + "x" + std::string(3000, ')');
  const std::string prog = "(x)" + std::string(3000, 'a') + ":S!";
  for (bool nomem : {false, true})
    for (bool underflow : {false, true}) {
      Counting c;
      zorp_State *Z = zorp_new(countalloc, &c);
      c.Z = Z;
      Borrow b{TextAt{}, &c, nomem, -1, ""};
      b.t.at = 3002;  // the nested value on top
      b.t.cap = 16;
      zorp_sethook(Z, borrowhook, &b);
      Outcome r = runon(Z, prog + (underflow ? "!" : ""), 0);
      std::string what = std::string(nomem ? "out of memory" : "cut") + (underflow ? ", then an underflow" : "");
      EXPECT_EQ(b.t.got, deep.substr(0, nomem ? b.t.got.size() : 16)) << what;
      EXPECT_EQ(b.t.cut, 1) << what;
      EXPECT_EQ(b.msg, "") << what;
      EXPECT_EQ(b.setlevel, ZORP_BADCALL) << what;
      EXPECT_TRUE(r.out == deep) << what;
      EXPECT_EQ(r.status, underflow ? ZORP_FAILED : ZORP_OK) << what;
      EXPECT_EQ(r.msg, underflow ? "Stack underflow in !" : "") << what;
      EXPECT_EQ(r.err, underflow ? "Error: Stack underflow in !\n" : "") << what;
      zorp_Error e;
      EXPECT_EQ(zorp_error(Z, &e), r.status) << what;
      if (underflow)
        EXPECT_NE(e.kind, ZORP_E_NOMEM) << what;
      else
        EXPECT_EQ(e.kind, ZORP_E_NONE) << what;
      zorp_free(Z);
    }
}

// A hook that looks at a deep value, ((((x)y)y)...y) (36 KiB of text, more
// than the serializer gathers before it writes), at every step, cut short
// each time,
// needs no more memory than one that looks once: every walk's work is
// dropped as it is left.
struct Peak {
  Counting *c;
  bool every;
  int step = 0;
  size_t peak = 0;
};

int peakhook(void *ud, const zorp_View *v) {
  Peak &p = *static_cast<Peak *>(ud);
  if (++p.step > 36001 && (p.every || p.step == 36002)) {
    const zorp_Cell *bottom = zorp_view_stack(v);
    while (zorp_cell_below(bottom)) bottom = zorp_cell_below(bottom);
    char buf[16];
    int cut;
    zorp_text(v, zorp_cell_value(bottom), buf, sizeof buf, &cut);
  }
  if (p.c->bytes > p.peak) p.peak = p.c->bytes;
  return 0;
}

TEST(Api, TextAtEveryStepTakesNoMore) {
  std::string prog = "(x)" + repeat("a(y)*", 12000) + repeat("(y)!", 1000);
  size_t peak[2];
  for (bool every : {false, true}) {
    Counting c;
    zorp_State *Z = zorp_new(countalloc, &c);
    Peak p{&c, every};
    zorp_sethook(Z, peakhook, &p);
    EXPECT_EQ(runon(Z, prog, 0).status, ZORP_OK);
    peak[every] = p.peak;
    zorp_free(Z);
  }
  EXPECT_LT(peak[1], peak[0] + (64 << 10));
}

// ----------------------------------------------------- limits, interrupt --

TEST(Api, Limits) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  struct {
    uint64_t steps, work, out;
    const char *prog;
    int level;
    const char *msg;
    size_t outlen;
  } cases[] = {
      {1000, 0, 0, "(:^):^", 0, "Step limit reached", 0},
      {1000, 0, 0, "(:^):^", 3, "Step limit reached", 0},
      {0, 100000, 0, "(:^):^", 0, "Work limit reached", 0},
      {0, 100000, 0, "(x):*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*S", 0, "Work limit reached", 0},
      {0, 0, 100, "(x)(:S:^):^", 0, "Output limit reached", 100},
      {0, 0, 100, "(x):*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*S", 0, "Output limit reached", 100},
  };
  for (auto &c : cases) {
    // The other limits, far off, end the run should the one tried fail.
    zorp_setlimits(Z, c.steps ? c.steps : 100000000, c.work ? c.work : 1000000000, c.out ? c.out : 1 << 20);
    Outcome r = runon(Z, c.prog, c.level);
    EXPECT_EQ(r.status, ZORP_LIMIT) << c.prog;
    EXPECT_EQ(r.msg, c.msg) << c.prog;
    EXPECT_EQ(r.err.substr(r.err.size() > 60 ? r.err.size() - 60 : 0).find(std::string("Error: ") + c.msg + "\n") !=
                  std::string::npos,
              true)
        << c.prog;
    if (c.out) {
      EXPECT_EQ(r.out.size(), c.outlen) << c.prog;
    }
  }
  // A step limit counts steps exactly: "(a)!" is two.
  zorp_setlimits(Z, 2, 0, 0);
  EXPECT_EQ(runon(Z, "(a)!", 0).status, ZORP_OK);
  EXPECT_EQ(runon(Z, "(a)!(b)", 0).status, ZORP_LIMIT);
  // Without limits the same state runs to the end again.
  zorp_setlimits(Z, 0, 0, 0);
  EXPECT_EQ(runon(Z, "(Hello)S", 0), fresh("(Hello)S", 0));
  zorp_free(Z);
}

int discard(void *, const void *, size_t) { return 0; }

// A run that would never end stops soon after zorp_interrupt from another
// thread: in the fast loop, in the checking loop, with limits, and in the
// middle of printing a text of 2^40 bytes. The bound on the time is wide
// (the machine is shared and noisy); what the case shows is that the run
// ends at all, and with the interrupt's own status and message.
TEST(Api, InterruptFromAnotherThread) {
  struct {
    const char *prog;
    int level;
    bool limits;
  } cases[] = {
      {"(:^):^", 0, false},
      {"(:^):^", 0, true},
      {"(:^):^", 5, false},
      {"((x)S:^):^", 0, false},
      {"(x):*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*S", 0, false},
      {"(a)(:*):*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:^", 0, false},
  };
  for (auto &c : cases) {
    zorp_State *Z = zorp_new(nullptr, nullptr);
    if (c.limits) zorp_setlimits(Z, UINT64_MAX, UINT64_MAX, 0);
    std::string err;
    zorp_setlevel(Z, c.level);
    zorp_setoutput(Z, discard, nullptr);
    zorp_seterror(Z, c.level >= 3 ? discard : tostring, &err);
    std::atomic<bool> done{false};
    int status = -1;
    std::thread t([&] {
      status = zorp_run(Z, c.prog, std::strlen(c.prog));
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load()) << c.prog;
    auto start = std::chrono::steady_clock::now();
    zorp_interrupt(Z);
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(done.load()) << c.prog << ": not stopped 10 s after the interrupt";
    t.join();
    EXPECT_LT(took.count(), 2000) << c.prog;
    EXPECT_EQ(status, ZORP_INTERRUPTED) << c.prog;
    EXPECT_STREQ(zorp_message(Z), "Interrupted") << c.prog;
    if (c.level < 3) {
      EXPECT_EQ(err, "Error: Interrupted\n") << c.prog;
    }
    // The interrupt was for that run: the next one runs to its end.
    zorp_seterror(Z, nullptr, nullptr);
    Outcome r = runon(Z, "(Hello)S", 0);
    EXPECT_EQ(r, fresh("(Hello)S", 0));
    zorp_free(Z);
  }
}

// ------------------------------------------------ failures, one after another --

struct Failing {
  int err;         // what the writer returns once it has taken `room` bytes
  size_t room;
  std::string got;
};

int failwriter(void *ud, const void *p, size_t n) {
  Failing &f = *static_cast<Failing *>(ud);
  if (n == 0) return 0;
  if (f.got.size() + n > f.room) return f.err;
  f.got.append(static_cast<const char *>(p), n);
  return 0;
}

TEST(Api, WriterFails) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  Failing f{ENOSPC, 2, ""};
  std::string err;
  zorp_setoutput(Z, failwriter, &f);
  zorp_seterror(Z, tostring, &err);
  int st = zorp_run(Z, "(hi)S(ho)S(never)S", 18);
  EXPECT_EQ(st, ZORP_WRITEFAIL);
  EXPECT_EQ(f.got, "hi");
  std::string msg = std::string("Could not write to standard output: ") + std::strerror(ENOSPC);
  EXPECT_EQ(zorp_message(Z), msg);
  EXPECT_EQ(err, "Error: " + msg + "\n");
  // The reason is that of the first failed write, and goes with its run.
  f = Failing{EPIPE, 0, ""};
  err.clear();
  EXPECT_EQ(zorp_run(Z, "(a)S", 4), ZORP_WRITEFAIL);
  EXPECT_EQ(err, std::string("Error: Could not write to standard output: ") + std::strerror(EPIPE) + "\n");
  f = Failing{EPIPE, 100, ""};
  err.clear();
  EXPECT_EQ(zorp_run(Z, "(a)S", 4), ZORP_OK);
  EXPECT_EQ(f.got, "a");
  EXPECT_EQ(err, "");
  zorp_free(Z);
}

// The first failed write ends the run at once, not at the next flush: a
// text of 2^40 bytes stops after one buffer full (some 32 KiB of work),
// long before a work limit of 2^24 units, which would end the walk with
// ZORP_LIMIT if it went on.
TEST(Api, WriterFailsInAHugeText) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  Failing f{ENOSPC, 0, ""};
  std::string err;
  zorp_setoutput(Z, failwriter, &f);
  zorp_seterror(Z, tostring, &err);
  zorp_setlimits(Z, 0, 1 << 24, 0);
  std::string prog = "(x)";
  for (int i = 0; i < 40; i++) prog += ":*";
  prog += "S";
  for (int level = 0; level <= 2; level++) {
    zorp_setlevel(Z, level);
    err.clear();
    EXPECT_EQ(zorp_run(Z, prog.data(), prog.size()), ZORP_WRITEFAIL) << "level " << level;
    std::string msg = std::string("Could not write to standard output: ") + std::strerror(ENOSPC);
    EXPECT_EQ(zorp_message(Z), msg) << "level " << level;
    EXPECT_EQ(err, "Error: " + msg + "\n") << "level " << level;
  }
  zorp_free(Z);
}

ptrdiff_t brokenreader(void *ud, void *buf, size_t cap) {
  int &left = *static_cast<int *>(ud);
  if (left-- > 0) {
    std::memcpy(buf, "(x)S", cap < 4 ? cap : 4);
    return cap < 4 ? static_cast<ptrdiff_t>(cap) : 4;
  }
  return -EIO;
}

// A reader that gives its text, then fails.
struct Thenfail {
  std::string text;
  size_t at;
};

ptrdiff_t textthenfail(void *ud, void *buf, size_t cap) {
  Thenfail &t = *static_cast<Thenfail *>(ud);
  if (t.at == t.text.size()) return -EIO;
  size_t n = t.text.size() - t.at < cap ? t.text.size() - t.at : cap;
  std::memcpy(buf, t.text.data() + t.at, n);
  t.at += n;
  return static_cast<ptrdiff_t>(n);
}

#if defined(__linux__)
int openfds() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}
#else
int openfds() { return 0; }
#endif

// One state runs program after program, ending in every way there is; each
// run gives what a fresh state gives, and between runs nothing is left
// allocated but the state, nor any file open.
TEST(Api, EveryFailureThenExact) {
  Counting c;
  zorp_State *Z = zorp_new(countalloc, &c);
  const long base = c.outstanding;
  const int fds = openfds();
  const std::string good = "(x)(:*:S( )S):::***^!";
  const Outcome want = fresh(good, 1);
  for (int round = 0; round < 3; round++) {
    for (int kind = 0; kind < 9; kind++) {
      Outcome r;
      std::string out, err;
      zorp_setlevel(Z, round * 3);
      zorp_setoutput(Z, tostring, &out);
      zorp_seterror(Z, tostring, &err);
      switch (kind) {
        case 0:  // an error while running
          r.status = zorp_run(Z, "(x)S!!", 6);
          EXPECT_EQ(r.status, ZORP_FAILED);
          EXPECT_STREQ(zorp_message(Z), "Stack underflow in !");
          break;
        case 1:  // an unknown command
          r.status = zorp_run(Z, "(x)S?", 5);
          EXPECT_EQ(r.status, ZORP_FAILED);
          EXPECT_STREQ(zorp_message(Z), "Attempt to execute unknown command 63");
          break;
        case 2:  // unbalanced text
          EXPECT_EQ(zorp_run(Z, "((x)S", 5), ZORP_FAILED);
          EXPECT_STREQ(zorp_message(Z), "Expected ) at end of input");
          break;
        case 3:  // undecodable text
          EXPECT_EQ(zorp_run(Z, "(x)S(\xc0\x80)", 8), ZORP_FAILED);
          break;
        case 4: {  // a failed read
          int left = 2;
          EXPECT_EQ(zorp_runreader(Z, brokenreader, &left, "prog.ul"), ZORP_FAILED);
          std::string m = std::string("prog.ul: ") + std::strerror(EIO);
          EXPECT_EQ(zorp_message(Z), m);
          EXPECT_EQ(err, m + "\n");
          EXPECT_EQ(out, "");
          break;
        }
        case 5: {  // out of memory in the middle of a run
          c.failat = c.calls + 1;  // the first block of elements
          const char *p = "(ab):*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*S";
          EXPECT_EQ(zorp_run(Z, p, std::strlen(p)), ZORP_NOMEM) << zorp_message(Z);
          c.failat = 0;
          break;
        }
        case 6: {  // a writer that fails
          Failing f{EIO, 1, ""};
          zorp_setoutput(Z, failwriter, &f);
          EXPECT_EQ(zorp_run(Z, "(xy)S", 5), ZORP_WRITEFAIL);
          break;
        }
        case 7:  // a limit
          zorp_setlimits(Z, 50, 0, 0);
          EXPECT_EQ(zorp_run(Z, "(:^):^", 6), ZORP_LIMIT);
          zorp_setlimits(Z, 0, 0, 0);
          break;
        case 8:  // an interrupt that comes before the run
          zorp_interrupt(Z);
          EXPECT_EQ(zorp_run(Z, "(:^):^", 6), ZORP_INTERRUPTED);
          break;
      }
      EXPECT_EQ(c.outstanding, base) << "kind " << kind;
      EXPECT_EQ(openfds(), fds) << "kind " << kind;
      EXPECT_EQ(runon(Z, good, 1), want) << "after kind " << kind << " round " << round;
      EXPECT_EQ(c.outstanding, base) << "kind " << kind;
    }
  }
  zorp_free(Z);
  EXPECT_EQ(c.outstanding, 0);
}

// Settings out of range change nothing.
TEST(Api, BadCalls) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  std::string err;
  zorp_seterror(Z, tostring, &err);
  EXPECT_EQ(zorp_setlevel(Z, 1), ZORP_OK);
  EXPECT_EQ(zorp_setlevel(Z, ZORP_MAXLEVEL + 1), ZORP_BADCALL);
  EXPECT_EQ(zorp_setlevel(Z, -1), ZORP_BADCALL);
  EXPECT_EQ(zorp_setmode(Z, 0), ZORP_BADCALL);
  EXPECT_EQ(zorp_run(Z, "(a)", 3), ZORP_OK);
  EXPECT_EQ(err, "Warning: Stack was not empty at program exit\n");
  zorp_free(Z);
}

// A read that fails after the text it brought: the fault of the text before
// the place where the check first needs what the read did not bring is
// reported, else the failed read; also where the text ends in the last byte
// of one of the reader's blocks of 64 (offsets 62, 126) or the first of the
// next, at every level (from 3 on, the program is made of elements).
TEST(Api, FailedReadAfterAFaultAndBeforeOne) {
  const std::string failed = std::string("prog.ul: ") + std::strerror(EIO);
  const std::string first = "UTF-8 input contains invalid first byte in character";
  const std::string next = "UTF-8 input contains invalid subsequent byte in character";
  zorp_State *Z = zorp_new(nullptr, nullptr);
  for (size_t len : {20, 62, 63, 64, 126, 127, 128}) {
    const struct {
      std::string text;
      std::string msg;
    } cases[] = {
        {padto(len - 1) + "\xFF", first},
        {padto(len - 1) + ")", "Unmatched )"},
        {padto(len - 2) + "\xC3x", next},
        {padto(len - 2) + "\xC3\xA9", failed},
        {padto(len - 2) + "(S", failed},
        {"(" + std::string(len - 1, 'x'), failed},
        {padto(len - 1) + "\xC3", failed},
        {padto(len - 2) + "\xE2\x82", failed},
        {padto(len - 3) + "\xF8\x88\x80", failed},
    };
    for (const auto &c : cases) {
      for (int level : {0, 2, 3}) {
        std::string out, err;
        zorp_setlevel(Z, level);
        zorp_setoutput(Z, tostring, &out);
        zorp_seterror(Z, tostring, &err);
        Thenfail t{c.text, 0};
        EXPECT_EQ(zorp_runreader(Z, textthenfail, &t, "prog.ul"), ZORP_FAILED) << level << " " << c.text;
        EXPECT_EQ(zorp_message(Z), c.msg) << level << " " << c.text;
        EXPECT_EQ(err, (c.msg == failed ? "" : "Error: ") + c.msg + "\n") << level << " " << c.text;
        EXPECT_EQ(out, "") << level << " " << c.text;
      }
    }
  }
  zorp_free(Z);
}

}  // namespace
