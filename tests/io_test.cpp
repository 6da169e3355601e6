// Reading and printing as they meet faults and interrupts, mostly through
// the library: the kind and place of each fault the reader reports, reading
// that stops at the first fault it can see, a reader that misbehaves,
// interrupts before a run, while it waits for input and while it prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "harness.h"
#include "zorp.h"

namespace {

// A reader that gives its text in pieces of at most `piece` bytes, then
// fails with `err` (0: reports the end).
struct Feed {
  std::string text;
  size_t piece, at = 0;
  int err = 0;
  size_t calls = 0;
};

ptrdiff_t feed(void *ud, void *buf, size_t cap) {
  Feed &f = *static_cast<Feed *>(ud);
  f.calls++;
  if (f.at == f.text.size()) return f.err ? -f.err : 0;
  size_t n = f.text.size() - f.at;
  if (n > cap) n = cap;
  if (n > f.piece) n = f.piece;
  std::memcpy(buf, f.text.data() + f.at, n);
  f.at += n;
  return static_cast<ptrdiff_t>(n);
}

const char *const BADFIRST = "UTF-8 input contains invalid first byte in character";
const char *const BADNEXT = "UTF-8 input contains invalid subsequent byte in character";
const char *const OVERLONG = "UTF-8 character has a non-shortest representation";
const char *const UNMATCHED = "Unmatched )";
const char *const UNCLOSED = "Expected ) at end of input";

// Each fault of the text, with its kind and its offset: the stray ")", the
// first byte of a character that cannot be decoded, the "(" that a ")" at
// the end would close. Levels 0 to 2 check the text in blocks of 64 bytes
// (a block of short forms only, and one with a longer form, take two
// paths); from level 3 on, and with a step hook, the text is decoded
// character by character.
TEST(Reader, FaultKindsAndOffsets) {
  const std::string five = "\xF8\x88\x80\x80\x80";  // a character of five bytes
  const struct {
    std::string text;
    int kind;
    int64_t offset;
    const char *msg;
  } cases[] = {
      {")", ZORP_E_UNMATCHED, 0, UNMATCHED},
      {"(a))S", ZORP_E_UNMATCHED, 3, UNMATCHED},
      {padto(100) + "()))", ZORP_E_UNMATCHED, 101, UNMATCHED},
      {five + "(x)S)", ZORP_E_UNMATCHED, 9, UNMATCHED},
      {padto(70) + "\xC3\xA9)", ZORP_E_UNMATCHED, 71, UNMATCHED},
      {"ab\x80", ZORP_E_UNDECODABLE, 2, BADFIRST},
      {padto(64) + "(\xFE)", ZORP_E_UNDECODABLE, 64, BADFIRST},
      {"(\xC3" "A)", ZORP_E_UNDECODABLE, 1, BADNEXT},
      {padto(63) + "\xE2\x82x", ZORP_E_UNDECODABLE, 62, BADNEXT},
      {"(x)S\xC3", ZORP_E_UNDECODABLE, 4, BADNEXT},
      {five + "\xE0\x83\xA9", ZORP_E_UNDECODABLE, 5, OVERLONG},
      {"(\xC0\x80)", ZORP_E_UNDECODABLE, 1, OVERLONG},
      {"\x80)", ZORP_E_UNDECODABLE, 0, BADFIRST},
      {")\x80", ZORP_E_UNMATCHED, 0, UNMATCHED},
      {"(a(b)", ZORP_E_UNCLOSED, 0, UNCLOSED},
      {"(a)(b(c)", ZORP_E_UNCLOSED, 3, UNCLOSED},
      {"((", ZORP_E_UNCLOSED, 1, UNCLOSED},
      {padto(200) + "(" + five + "(x)", ZORP_E_UNCLOSED, 199, UNCLOSED},
  };
  zorp_State *Z = zorp_new(nullptr, nullptr);
  for (const auto &c : cases)
    for (int level : {0, 2, 3, 7})
      for (bool hook : {false, true}) {
        Outcome r = runon(Z, c.text, level, ZORP_UNDERLOAD, hook);
        zorp_Error info;
        EXPECT_EQ(zorp_error(Z, &info), ZORP_FAILED) << c.text << " level " << level << " hook " << hook;
        EXPECT_EQ(info.status, ZORP_FAILED);
        EXPECT_EQ(info.kind, c.kind) << c.text << " level " << level << " hook " << hook;
        EXPECT_EQ(info.offset, c.offset) << c.text << " level " << level << " hook " << hook;
        EXPECT_EQ(info.command, -1);
        EXPECT_EQ(info.built, 0);
        EXPECT_EQ(r.msg, c.msg) << c.text << " level " << level;
        EXPECT_EQ(r.err, std::string("Error: ") + c.msg + "\n") << c.text << " level " << level;
        EXPECT_EQ(r.out, "");
      }
  zorp_free(Z);
}

// A read that fails is a fault without a place; after a run that succeeds
// the failure is gone.
TEST(Reader, FailedReadHasNoPlace) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  for (int level : {0, 3}) {
    zorp_setlevel(Z, level);
    Feed f{"(x)S", 1};
    f.err = EIO;
    EXPECT_EQ(zorp_runreader(Z, feed, &f, "prog.ul"), ZORP_FAILED);
    zorp_Error info;
    EXPECT_EQ(zorp_error(Z, &info), ZORP_FAILED);
    EXPECT_EQ(info.kind, ZORP_E_READ) << level;
    EXPECT_EQ(info.offset, -1) << level;
    EXPECT_EQ(zorp_message(Z), "prog.ul: " + std::string(std::strerror(EIO)));
    EXPECT_EQ(zorp_run(Z, "", 0), ZORP_OK);
    EXPECT_EQ(zorp_error(Z, &info), ZORP_OK);
    EXPECT_EQ(info.kind, ZORP_E_NONE);
    EXPECT_EQ(info.offset, -1);
  }
  zorp_free(Z);
}

// A reader that gives `text` in pieces of `piece` bytes, then `filler` for
// ever (it gives up after a great many calls, as the end).
struct Endless {
  std::string text, filler;
  size_t piece, at = 0, calls = 0;
};

ptrdiff_t endless(void *ud, void *buf, size_t cap) {
  Endless &e = *static_cast<Endless *>(ud);
  if (++e.calls > 10000) return 0;
  char *p = static_cast<char *>(buf);
  size_t n = 0;
  while (n < cap && n < e.piece) {
    if (e.at < e.text.size())
      p[n++] = e.text[e.at++];
    else
      p[n++] = e.filler[(e.at++ - e.text.size()) % e.filler.size()];
  }
  return static_cast<ptrdiff_t>(n);
}

// The reader is not asked for more once what it brought has a fault that
// nothing after it can undo, even when the fault's character comes in
// several reads; the fault is reported as in a text that ends there. A
// fault that the bytes to come may still undo or make (a character cut off,
// an open "(") does not stop the reading.
TEST(Reader, StopsAtTheFirstFaultItSees) {
  const struct {
    std::string text;
    size_t piece;
    const char *msg;
    int64_t offset;
  } cases[] = {
      {")", 1, UNMATCHED, 0},
      {"(a)(b))", 1, UNMATCHED, 6},
      {"(" + repeat("(x)", 5000) + "))", 4096, UNMATCHED, 15002},
      {"(x)\x80", 1, BADFIRST, 3},
      {"(x)\xFF", 4096, BADFIRST, 3},
      {"(\xC3" "A", 1, BADNEXT, 1},
      {"\xF8\x88\x80\x80" "(", 1, BADNEXT, 0},
      {"\xE0\x83\xA9", 1, OVERLONG, 0},
      {"(\xFC\x80\x80\x80\x80\x80", 2, OVERLONG, 1},
  };
  zorp_State *Z = zorp_new(nullptr, nullptr);
  for (const auto &c : cases)
    for (int level : {0, 3}) {
      std::string out, err;
      zorp_setlevel(Z, level);
      zorp_setoutput(Z, tostring, &out);
      zorp_seterror(Z, tostring, &err);
      Endless e{c.text, "(x)S", c.piece};
      EXPECT_EQ(zorp_runreader(Z, endless, &e, "prog.ul"), ZORP_FAILED) << c.text << " level " << level;
      EXPECT_LE(e.calls, (c.text.size() + c.piece - 1) / c.piece) << c.text << " level " << level;
      EXPECT_EQ(err, std::string("Error: ") + c.msg + "\n") << c.text << " level " << level;
      zorp_Error info;
      zorp_error(Z, &info);
      EXPECT_EQ(info.offset, c.offset) << c.text << " level " << level;
      EXPECT_EQ(out, "");
    }
  // Not yet a fault: read on, to the reader's end.
  zorp_setoutput(Z, nullptr, nullptr);
  zorp_seterror(Z, nullptr, nullptr);
  const std::pair<std::string, std::string> open[] = {
      {"(", "(x)"}, {"(x)\xE2", "\x82\xAC\xE2"}, {"\xF8\x88", "\x80\x80\x80\xF8\x88"}};
  for (const auto &c : open)
    for (int level : {0, 3}) {
      zorp_setlevel(Z, level);
      Endless e{c.first, c.second, 1};
      zorp_runreader(Z, endless, &e, "prog.ul");
      EXPECT_EQ(e.calls, 10001u) << c.first << " level " << level;
    }
  zorp_free(Z);
}

// A reader that returns `ret` after writing what fits of "(x)S".
ptrdiff_t liar(void *ud, void *buf, size_t cap) {
  std::memcpy(buf, "(x)S", cap < 4 ? cap : 4);
  ptrdiff_t ret = *static_cast<ptrdiff_t *>(ud);
  return ret == 0 ? static_cast<ptrdiff_t>(cap) + 1 : ret;
}

// What the reader returns is checked, never trusted: more than it was asked
// for, or a negative value that is no errno, and no reader or no stream at
// all, are refused with a message, and the state runs on as before.
TEST(Reader, BadReaderResultsAreRefused) {
  const char *const more = "Reader returned more bytes than it was asked for";
  const char *const range = "Reader returned a value out of range";
  const struct {
    ptrdiff_t ret;  // 0: cap + 1
    const char *msg;
  } cases[] = {
      {0, more},
      {PTRDIFF_MAX, more},
      {PTRDIFF_MIN, range},
      {-static_cast<ptrdiff_t>(INT_MAX) - 1, range},
  };
  zorp_State *Z = zorp_new(nullptr, nullptr);
  std::string out, err;
  zorp_setoutput(Z, tostring, &out);
  zorp_seterror(Z, tostring, &err);
  int level = 0;
  // Refused before the run (nothing written) or while it reads.
  auto refused = [&](int status, const char *msg, bool before = false) {
    EXPECT_EQ(status, ZORP_BADCALL) << msg;
    EXPECT_STREQ(zorp_message(Z), msg);
    EXPECT_EQ(err, before ? std::string() : std::string("Error: ") + msg + "\n");
    EXPECT_EQ(out, "");
    zorp_Error info;
    EXPECT_EQ(zorp_error(Z, &info), ZORP_BADCALL);
    EXPECT_EQ(info.kind, ZORP_E_BADCALL);
    err.clear();
    zorp_setlevel(Z, 0);
    EXPECT_EQ(zorp_run(Z, "(ok)S", 5), ZORP_OK);
    EXPECT_EQ(out, "ok");
    out.clear();
    zorp_setlevel(Z, level);
  };
  for (level = 0; level <= 3; level += 3) {
    zorp_setlevel(Z, level);
    for (const auto &c : cases) {
      ptrdiff_t ret = c.ret;
      refused(zorp_runreader(Z, liar, &ret, "prog.ul"), c.msg);
    }
    refused(zorp_runreader(Z, nullptr, nullptr, "prog.ul"), "zorp_runreader: the reader is null", true);
    refused(zorp_runfile(Z, nullptr, "prog.ul"), "zorp_runfile: the stream is null", true);
  }
  // The largest errno value is a failed read.
  ptrdiff_t ret = -static_cast<ptrdiff_t>(INT_MAX);
  EXPECT_EQ(zorp_runreader(Z, liar, &ret, "prog.ul"), ZORP_FAILED);
  EXPECT_EQ(zorp_message(Z), "prog.ul: " + std::string(std::strerror(INT_MAX)));
  zorp_free(Z);
}

// A request made while no run is under way is for the next run, with or
// without limits, whether or not that run would ever look for one on its
// own; and for that run only.
TEST(Interrupt, RequestBeforeTheRunStopsTheNext) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  for (const char *prog : {"(a)S", "", "(x)S(y)S"})
    for (bool limits : {false, true})
      for (int level : {0, 3}) {
        zorp_setlimits(Z, limits ? 1000 : 0, limits ? 1000 : 0, limits ? 1000 : 0);
        zorp_interrupt(Z);
        Outcome r = runon(Z, prog, level);
        EXPECT_EQ(r.status, ZORP_INTERRUPTED) << prog << " limits " << limits << " level " << level;
        EXPECT_EQ(r.err, "Error: Interrupted\n") << prog << " limits " << limits << " level " << level;
        EXPECT_EQ(r.out, "");
        r = runon(Z, "(ok)S", 0);
        EXPECT_EQ(r.status, ZORP_OK);
        EXPECT_EQ(r.out, "ok");
      }
  // The reader is not asked for anything.
  zorp_interrupt(Z);
  Feed f{"(x)S", 4};
  EXPECT_EQ(zorp_runreader(Z, feed, &f, "prog.ul"), ZORP_INTERRUPTED);
  EXPECT_EQ(f.calls, 0u);
  zorp_free(Z);
}

#ifndef _WIN32
// A run waiting for the rest of its program on a pipe stops when asked to:
// the request comes once the interpreter has taken what was written so far
// and waits for more, which never comes (the pipe is closed only after the
// run has returned, or, if it did not stop, 10 s later, so that it ends
// with the text it had).
TEST(Interrupt, RunWaitingForInputStops) {
  for (int level : {0, 3}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "(early)S", 8), 8);
    FILE *in = fdopen(fds[0], "rb");
    zorp_State *Z = zorp_new(nullptr, nullptr);
    std::string out, err;
    zorp_setlevel(Z, level);
    zorp_setoutput(Z, tostring, &out);
    zorp_seterror(Z, tostring, &err);
    std::atomic<bool> done{false}, closed{false};
    std::thread asker([&] {
      int left = 1;
      while (left > 0 && ioctl(fds[1], FIONREAD, &left) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      zorp_interrupt(Z);
      for (int i = 0; i < 10000 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      closed = true;
      close(fds[1]);
    });
    EXPECT_EQ(zorp_runfile(Z, in, "pipe"), ZORP_INTERRUPTED) << level;
    EXPECT_FALSE(closed.load()) << "level " << level << ": the run went on to the end of its input";
    done = true;
    asker.join();
    EXPECT_EQ(out, "") << level;
    EXPECT_EQ(err, "Error: Interrupted\n") << level;
    fclose(in);
    zorp_free(Z);
  }
}
#endif

// A long text goes to the writer in slices, with a look for an interrupt
// between them: a request made at the first write of a text of 32 MiB (a
// quote of the program's own text, which would go in one write) stops the
// run before the writer has been given 1 MiB, with or without limits.
struct Asking {
  zorp_State *Z;
  size_t bytes;
};

int askstop(void *ud, const void *, size_t n) {
  Asking &a = *static_cast<Asking *>(ud);
  if (n && !a.bytes) zorp_interrupt(a.Z);
  a.bytes += n;
  return 0;
}

TEST(Interrupt, LongPrintStopsWithinASlice) {
  const std::string prog = "(" + std::string(32 << 20, 'x') + ")S(never)S";
  zorp_State *Z = zorp_new(nullptr, nullptr);
  for (bool limits : {false, true}) {
    zorp_setlimits(Z, limits ? UINT64_MAX : 0, limits ? UINT64_MAX : 0, 0);
    Asking a{Z, 0};
    zorp_setoutput(Z, askstop, &a);
    EXPECT_EQ(zorp_run(Z, prog.data(), prog.size()), ZORP_INTERRUPTED) << "limits " << limits;
    EXPECT_LT(a.bytes, size_t(1) << 20) << "limits " << limits;
  }
  zorp_free(Z);
}

// The error writer's calls, each kept; the call numbered `failat` (from 1)
// fails instead.
struct Calls {
  std::vector<std::string> kept;
  size_t n = 0, failat = 0;
};

int keepcalls(void *ud, const void *p, size_t len) {
  Calls &c = *static_cast<Calls *>(ud);
  if (!len) return 0;
  if (++c.n == c.failat) return EIO;
  c.kept.emplace_back(static_cast<const char *>(p), len);
  return 0;
}

// In the checking loop a step may cost far more than its unit of work (a
// trace line grows with the stacks it shows): a request made from the error
// writer, or from the hook, is seen before the next step, not at the end of
// the meters' chunk of work. (:^S):^ recurses for ever, each level leaving
// an "S" to run, so that its trace lines grow without bound.
struct Tracing {
  zorp_State *Z;
  size_t bytes, after;  // all, and those written once the request was made
};

int asktrace(void *ud, const void *, size_t n) {
  Tracing &t = *static_cast<Tracing *>(ud);
  if (t.bytes >= (1 << 16)) t.after += n;
  t.bytes += n;
  if (t.bytes >= (1 << 16) && !t.after) zorp_interrupt(t.Z);
  return 0;
}

int askhook(void *ud, const zorp_View *) {
  Tracing &t = *static_cast<Tracing *>(ud);
  if (++t.bytes == 100) zorp_interrupt(t.Z);
  if (t.bytes > 100) t.after++;
  return 0;
}

TEST(Interrupt, CheckingLoopStopsAtTheNextStep) {
  const char *prog = "(:^S):^";
  zorp_State *Z = zorp_new(nullptr, nullptr);
  zorp_setlimits(Z, 1 << 20, 0, 0);  // a bound where the request is not seen
  Tracing t{Z, 0, 0};
  zorp_setlevel(Z, 3);
  zorp_seterror(Z, asktrace, &t);
  EXPECT_EQ(zorp_run(Z, prog, std::strlen(prog)), ZORP_INTERRUPTED);
  // the rest of the line under way, and the message
  EXPECT_LT(t.after, size_t(1) << 16);
  t = Tracing{Z, 0, 0};
  zorp_setlevel(Z, 0);
  zorp_seterror(Z, nullptr, nullptr);
  zorp_sethook(Z, askhook, &t);
  EXPECT_EQ(zorp_run(Z, prog, std::strlen(prog)), ZORP_INTERRUPTED);
  EXPECT_EQ(t.after, 0u);
  zorp_free(Z);
}

// A diagnostic line that the error writer fails to take part of is not
// written further: the rest of that line is dropped, and the lines after it
// come as they would. Each call of a run at the levels that trace is made
// to fail in turn (among them calls in the middle of a text that is written
// in blocks, where shared texts are remembered and elements threaded, and
// where count marks are shown); what the writer gets is what it gets when nothing
// fails, less that call and the rest of its line. Every line ends with a
// call of its own for its newline.
TEST(ErrorWriter, FailedWriteEndsTheLine) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  for (int level : {3, 5, 6}) {  // (4 shows what 3 does; 7 adds flow messages to 6)
    // Texts of 64 KiB where they are remembered, else of 4 KiB: from level
    // 6 on, count marks make their lines some ten times longer.
    const std::string prog = "(x)" + repeat(":*", level < 5 ? 16 : 12) + ":S(y)*(S)^";
    zorp_setlevel(Z, level);
    zorp_setoutput(Z, nullptr, nullptr);
    Calls all;
    zorp_seterror(Z, keepcalls, &all);
    ASSERT_EQ(zorp_run(Z, prog.data(), prog.size()), ZORP_OK);
    for (size_t k = 1; k <= all.kept.size(); k++) {
      Calls c;
      c.failat = k;
      zorp_seterror(Z, keepcalls, &c);
      EXPECT_EQ(zorp_run(Z, prog.data(), prog.size()), ZORP_OK);
      std::vector<std::string> want(all.kept.begin(), all.kept.begin() + (k - 1));
      size_t next = k - 1;
      while (next < all.kept.size() && all.kept[next].back() != '\n') next++;
      want.insert(want.end(), all.kept.begin() + (next < all.kept.size() ? next + 1 : next), all.kept.end());
      EXPECT_TRUE(c.kept == want) << "level " << level << ", call " << k << " failed: " << c.kept.size()
                                  << " calls kept, " << want.size() << " wanted";
    }
  }
  zorp_free(Z);
}

// A line of a text of 2^40 bytes that standard error does not take is not
// walked to its end: with standard output on a full device and standard
// error closed or full too, the run fails at the first "S" as at level 0,
// within a CPU-time limit (far above what it needs), at every level that
// traces.
TEST(ErrorWriter, FailedStandardErrorDoesNotWalkTheLine) {
  SKIP_IF(nodevfull());
  SKIP_IF(nocpulimit());
  const std::string path = tempfile("(x)" + repeat(":*", 40) + "S");
  for (int level = 3; level <= 7; level++)
    for (bool closed : {true, false}) {
      Invocation r;
      r.args = {"-o", "-d" + std::to_string(level), path};
      r.stdoutpath = "/dev/full";
      if (closed)
        r.closestderr = true;
      else
        r.stderrpath = "/dev/full";
      r.cpulimit = 10;
      EXPECT_EQ(run(r).status, 1) << "level " << level << (closed ? ", closed" : ", full");
    }
}

// Endless input that is not UTF-8 fails at its first fault, named as a
// file or as standard input, at once: under an address-space limit far
// below what reading it all would take, and a CPU-time limit.
TEST(Reader, EndlessBadInputFailsAtOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no /dev/urandom";
#else
  const std::string faults[] = {"Error: UTF-8 input contains invalid first byte in character\n",
                                "Error: UTF-8 input contains invalid subsequent byte in character\n",
                                "Error: UTF-8 character has a non-shortest representation\n", "Error: Unmatched )\n"};
  for (bool named : {true, false})
    for (const char *level : {"-d0", "-d3"}) {
      Invocation r;
      r.args = {"-o", level};
      if (named)
        r.args.push_back("/dev/urandom");
      else
        r.stdinpath = "/dev/urandom";
#ifndef ZORP_SANITIZED
      if (!novmlimit()) r.vmlimit = 64 << 20;
#endif
      if (!nocpulimit()) r.cpulimit = 10;
      Result res = run(r);
      EXPECT_NE(std::find(std::begin(faults), std::end(faults), res.err), std::end(faults)) << res.err;
      EXPECT_EQ(res.out, "");
      EXPECT_EQ(res.status, 1);
    }
#endif
}

}  // namespace
