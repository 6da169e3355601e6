// Callbacks that misbehave: an allocator, writer, reader, step hook or pulse
// that throws a C++ exception or longjmps out of the run, or calls back into
// its own state while the run goes on. The state stays usable, the abandoned
// run's memory comes back, and calls from inside the run are refused.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "harness.h"
#include "zorp.h"

namespace {

struct Boom {};

enum Callback { ALLOC, WRITER, READER, HOOK, PULSE };
const char *const callbacknames[] = {"allocator", "writer", "reader", "hook", "pulse"};
enum How { THROW, JUMP, CALL };

// A host whose callbacks all count, and one of which misbehaves at its
// `at`-th call: throws, jumps to `jb`, or makes the call `call` on its own
// state (noting what came of it).
struct Host {
  Host(Callback w, How hw, int a) : which(w), how(hw), at(a) {}
  Callback which;
  How how;
  int at;
  int calls = 0;
  std::jmp_buf jb;
  zorp_State *Z = nullptr;
  std::function<int(zorp_State *)> call;
  int callstatus = -1;
  std::string callmsg;
  long outstanding = 0;
  std::string prog, out, err;
  size_t read = 0;
};

void misbehave(Host &h, Callback c) {
  if (h.which != c || ++h.calls != h.at) return;
  switch (h.how) {
    case THROW:
      throw Boom{};
    case JUMP:
      std::longjmp(h.jb, 1);
    case CALL:
      h.callstatus = h.call(h.Z);
      h.callmsg = zorp_message(h.Z);
  }
}

void *hostalloc(void *ud, void *p, size_t, size_t nsize) {
  Host &h = *static_cast<Host *>(ud);
  if (nsize == 0) {
    if (p) h.outstanding--;
    std::free(p);
    return nullptr;
  }
  if (h.Z) misbehave(h, ALLOC);
  void *q = std::realloc(p, nsize);
  if (q && !p) h.outstanding++;
  return q;
}

int hostwriter(void *ud, const void *p, size_t n) {
  Host &h = *static_cast<Host *>(ud);
  if (n) misbehave(h, WRITER);
  h.out.append(static_cast<const char *>(p), n);
  return 0;
}

// Gives the program five bytes at a time.
ptrdiff_t hostreader(void *ud, void *buf, size_t cap) {
  Host &h = *static_cast<Host *>(ud);
  misbehave(h, READER);
  size_t n = h.prog.size() - h.read;
  if (n > 5) n = 5;
  if (n > cap) n = cap;
  std::memcpy(buf, h.prog.data() + h.read, n);
  h.read += n;
  return static_cast<ptrdiff_t>(n);
}

int hosthook(void *ud, const zorp_View *) {
  misbehave(*static_cast<Host *>(ud), HOOK);
  return 0;
}

void hostpulse(void *ud) { misbehave(*static_cast<Host *>(ud), PULSE); }

// A program that holds elements, a text of 2^17 bytes and the serializer's
// buffers when each callback is called for the third time, and prints
// twice.
const std::string heavy = "(ab):*:*:*:*:*:*:*:*:*:*:*:*:*:*:*:*(x)S:S";

zorp_State *newhost(Host &h) {
  zorp_State *Z = zorp_new(hostalloc, &h);
  zorp_setoutput(Z, hostwriter, &h);
  zorp_seterror(Z, tostring, &h.err);
  if (h.which == HOOK) zorp_sethook(Z, hosthook, &h);
  if (h.which == PULSE) zorp_setpulse(Z, hostpulse, &h);
  h.Z = Z;
  return Z;
}

// Runs h.prog on h.Z through the host's reader. Returns -1 when a callback
// left the run by an exception or a jump.
int runhost(Host &h) {
  h.read = 0;
  h.calls = 0;
  h.out.clear();
  h.err.clear();
  try {
    if (setjmp(h.jb)) return -1;
    return zorp_runreader(h.Z, hostreader, &h, "host");
  } catch (const Boom &) {
    return -1;
  }
}

Outcome fresh(const std::string &prog, int level) {
  zorp_State *Z = zorp_new(nullptr, nullptr);
  Outcome r = runon(Z, prog, level);
  zorp_free(Z);
  return r;
}

// A callback of each kind leaves a run, by an exception and by a longjmp, at
// levels 0 and 3: the next run on the state gives the bytes a fresh state
// gives and leaves nothing allocated but the state, and zorp_free, right
// after the abandoned run or later, gives back everything.
TEST(Unwind, CallbackLeavesTheRun) {
  const Outcome want = fresh("(Hello)S(x)(y)*S", 0);
  for (Callback which : {ALLOC, WRITER, READER, HOOK, PULSE})
    for (How how : {THROW, JUMP})
      for (int level : {0, 3})
        for (bool freeatonce : {false, true}) {
          Host h(which, how, 3);
          h.prog = heavy;
          zorp_State *Z = newhost(h);
          const long base = h.outstanding;
          zorp_setlevel(Z, level);
          std::string what = std::string(callbacknames[which]) + (how == THROW ? " throws" : " jumps") + " at level " +
                             std::to_string(level);
          EXPECT_EQ(runhost(h), -1) << what;
          EXPECT_GT(h.outstanding, base) << what;  // the run held memory
          if (!freeatonce) {
            EXPECT_EQ(runon(Z, "(Hello)S(x)(y)*S", 0), want) << what;
            EXPECT_EQ(h.outstanding, base) << what;
            // And through the host's callbacks again.
            h.which = WRITER;
            h.how = CALL;
            h.call = [](zorp_State *) { return 0; };
            zorp_setoutput(Z, hostwriter, &h);
            zorp_setlevel(Z, 0);
            EXPECT_EQ(runhost(h), ZORP_OK) << what;
            EXPECT_TRUE(h.out == "x" + repeat("ab", 1 << 16)) << what;
            EXPECT_EQ(h.outstanding, base) << what;
          }
          zorp_free(Z);
          EXPECT_EQ(h.outstanding, 0) << what;
        }
}

// A run left when it held several blocks of elements (some 10 MB of them),
// or text built below level 3 (buffers of bytes beside the elements, the
// first writes of each held when the writer throws): every block and
// buffer comes back, at zorp_free or at the next run.
TEST(Unwind, EveryBlockGivenBack) {
  const std::string built = repeat("(x)" + repeat("(yz)*", 100), 4);
  for (const std::string &prog : {"(x)" + std::string(300000, 'a') + "S", built + "(w)S"})
    for (bool freeatonce : {false, true}) {
      Host h(WRITER, THROW, 1);
      h.prog = prog;
      zorp_State *Z = newhost(h);
      const long base = h.outstanding;
      ASSERT_EQ(runhost(h), -1);
      EXPECT_GT(h.outstanding, base + 3);
      if (!freeatonce) {
        EXPECT_EQ(zorp_run(Z, "(a)!", 4), ZORP_OK);
        EXPECT_EQ(h.outstanding, base);
      }
      zorp_free(Z);
      EXPECT_EQ(h.outstanding, 0);
    }
}

// A program that fails in the fast loop is run a second time to find the
// failing command's place, without the host's writers and pulse: the
// allocator leaving at each of its calls, in either run, leaves the state
// with its writers, and the next run writes through them.
TEST(Unwind, AllocatorLeavesAFailingRun) {
  const std::string prog = heavy + "!!";
  Host count(ALLOC, CALL, 0);
  count.prog = prog;
  newhost(count);
  ASSERT_EQ(runhost(count), ZORP_FAILED);
  const int allocs = count.calls;
  zorp_free(count.Z);
  for (How how : {THROW, JUMP})
    for (int at = 1; at <= allocs; at++) {
      Host h(ALLOC, how, at);
      h.prog = prog;
      zorp_State *Z = newhost(h);
      zorp_setpulse(Z, hostpulse, &h);
      const long base = h.outstanding;
      std::string what = std::string(how == THROW ? "throws" : "jumps") + " at call " + std::to_string(at);
      ASSERT_EQ(runhost(h), -1) << what;
      h.at = 0;
      h.prog = "(a)S!";
      EXPECT_EQ(runhost(h), ZORP_FAILED) << what;
      EXPECT_EQ(h.out, "a") << what;
      EXPECT_EQ(h.err, "Error: Stack underflow in !\n") << what;
      zorp_Error e;
      EXPECT_EQ(zorp_error(Z, &e), ZORP_FAILED) << what;
      EXPECT_EQ(e.offset, 4) << what;
      EXPECT_EQ(h.outstanding, base) << what;
      zorp_free(Z);
      EXPECT_EQ(h.outstanding, 0) << what;
    }
}

// The values a run hands over with zorp_keepstack are the host's only once
// the run has ended by itself: asked from the allocator while they are
// handed over, or after the allocator left the run there (before and after
// the call that reclaims it), there are none.
TEST(Unwind, NoValuesFromARunNotEnded) {
  const std::string prog = "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)";
  Host count(ALLOC, CALL, 0);
  count.prog = prog;
  zorp_keepstack(newhost(count), 1);
  ASSERT_EQ(runhost(count), ZORP_OK);
  ASSERT_EQ(zorp_stacksize(count.Z), 11u);
  const int allocs = count.calls;
  zorp_free(count.Z);
  for (How how : {THROW, JUMP, CALL})
    for (int at = 1; at <= allocs; at++) {
      Host h(ALLOC, how, at);
      h.prog = prog;
      h.call = [](zorp_State *Z) {
        size_t len = 1;
        return static_cast<int>(zorp_stacksize(Z)) + (zorp_stackvalue(Z, 0, &len) ? 1 : 0) + static_cast<int>(len);
      };
      zorp_State *Z = newhost(h);
      zorp_keepstack(Z, 1);
      std::string what = std::string(how == THROW ? "throws" : how == JUMP ? "jumps" : "asks") + " at call " +
                         std::to_string(at);
      if (how == CALL) {
        EXPECT_EQ(runhost(h), ZORP_OK) << what;
        EXPECT_EQ(h.callstatus, 0) << what;
        EXPECT_EQ(zorp_stacksize(Z), 11u) << what;
      } else {
        ASSERT_EQ(runhost(h), -1) << what;
        EXPECT_EQ(zorp_stacksize(Z), 0u) << what;
        EXPECT_EQ(zorp_setlevel(Z, 0), ZORP_OK) << what;
        EXPECT_EQ(zorp_stacksize(Z), 0u) << what;
        EXPECT_EQ(zorp_stackvalue(Z, 0, nullptr), nullptr) << what;
      }
      zorp_free(Z);
      EXPECT_EQ(h.outstanding, 0) << what;
    }
}

ptrdiff_t noreader(void *, void *, size_t) { return 0; }

// Every call that would change the state, made from inside each of its
// callbacks: refused with its message, and the run goes on to its end
// untouched, as do the runs after it.
TEST(Unwind, CallsFromInsideTheRunRefused) {
  FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("(file)S", f);
  std::rewind(f);
  const struct {
    const char *name;
    std::function<int(zorp_State *)> call;
  } calls[] = {
      {"zorp_run", [](zorp_State *Z) { return zorp_run(Z, "(in)S", 5); }},
      {"zorp_runreader", [](zorp_State *Z) { return zorp_runreader(Z, noreader, nullptr, "in"); }},
      {"zorp_runfile", [f](zorp_State *Z) { return zorp_runfile(Z, f, "in"); }},
      {"zorp_setmode", [](zorp_State *Z) { return zorp_setmode(Z, ZORP_UNDERLAMBDA); }},
      {"zorp_setlevel", [](zorp_State *Z) { return zorp_setlevel(Z, 3); }},
      {"zorp_setoutput", [](zorp_State *Z) { return zorp_setoutput(Z, nullptr, nullptr); }},
      {"zorp_seterror", [](zorp_State *Z) { return zorp_seterror(Z, nullptr, nullptr); }},
      {"zorp_setoutputfile", [](zorp_State *Z) { return zorp_setoutputfile(Z, nullptr); }},
      {"zorp_seterrorfile", [](zorp_State *Z) { return zorp_seterrorfile(Z, nullptr); }},
      {"zorp_setlimits", [](zorp_State *Z) { return zorp_setlimits(Z, 1, 0, 0); }},
      {"zorp_setplaces", [](zorp_State *Z) { return zorp_setplaces(Z, 0); }},
      {"zorp_setpulse", [](zorp_State *Z) { return zorp_setpulse(Z, nullptr, nullptr); }},
      {"zorp_sethook", [](zorp_State *Z) { return zorp_sethook(Z, nullptr, nullptr); }},
      {"zorp_push", [](zorp_State *Z) { return zorp_push(Z, "v", 1); }},
      {"zorp_clearpush",
       [](zorp_State *Z) {
         zorp_clearpush(Z);
         return ZORP_BADCALL;
       }},
      {"zorp_keepstack", [](zorp_State *Z) { return zorp_keepstack(Z, 1); }},
      {"zorp_free",
       [](zorp_State *Z) {
         zorp_free(Z);
         return ZORP_BADCALL;
       }},
  };
  for (Callback which : {ALLOC, WRITER, READER, HOOK, PULSE})
    for (const auto &c : calls) {
      Host h(which, CALL, 3);
      h.prog = heavy;
      h.call = c.call;
      zorp_State *Z = newhost(h);
      std::string what = std::string(c.name) + " from the " + callbacknames[which];
      EXPECT_EQ(runhost(h), ZORP_OK) << what << ": " << zorp_message(Z);
      EXPECT_EQ(h.callstatus, ZORP_BADCALL) << what;
      EXPECT_EQ(h.callmsg, std::string(c.name) + ": called during a run of the same state") << what;
      EXPECT_TRUE(h.out == "x" + repeat("ab", 1 << 16)) << what;
      EXPECT_EQ(h.err, "") << what;
      EXPECT_STREQ(zorp_message(Z), "") << what;
      // The settings are those of before.
      h.prog = "(a)S";
      h.at = 0;
      EXPECT_EQ(runhost(h), ZORP_OK) << what << ": " << zorp_message(Z);
      EXPECT_EQ(h.out, "a") << what;
      EXPECT_EQ(h.err, "") << what;
      zorp_free(Z);
      EXPECT_EQ(h.outstanding, 0) << what;
    }
  std::fclose(f);
}

// Outside a run, zorp_push, zorp_clearpush and zorp_free call the
// allocator too: a call back into the state from there is refused as from
// inside a run, and the outer call does its work; after the allocator left
// zorp_push by a throw, the state goes on.
void *everyalloc(void *ud, void *p, size_t osize, size_t nsize) {
  Host &h = *static_cast<Host *>(ud);
  if (h.Z && nsize == 0) misbehave(h, ALLOC);  // hostalloc: the others
  return hostalloc(ud, p, osize, nsize);
}

TEST(Unwind, CallsFromTheAllocatorOutsideARunRefused) {
  const struct {
    const char *name;
    std::function<void(zorp_State *)> call;
  } outers[] = {
      {"zorp_push", [](zorp_State *Z) { EXPECT_EQ(zorp_push(Z, "(b)", 3), ZORP_OK); }},
      {"zorp_clearpush", [](zorp_State *Z) { zorp_clearpush(Z); }},
      {"zorp_free", [](zorp_State *Z) { zorp_free(Z); }},
  };
  const struct {
    const char *name;
    std::function<int(zorp_State *)> call;
  } inners[] = {
      {"zorp_push", [](zorp_State *Z) { return zorp_push(Z, "v", 1); }},
      {"zorp_clearpush",
       [](zorp_State *Z) {
         zorp_clearpush(Z);
         return ZORP_BADCALL;
       }},
      {"zorp_run", [](zorp_State *Z) { return zorp_run(Z, "(in)S", 5); }},
      {"zorp_free",
       [](zorp_State *Z) {
         zorp_free(Z);
         return ZORP_BADCALL;
       }},
  };
  for (const auto &o : outers)
    for (const auto &i : inners) {
      std::string what = std::string(i.name) + " from the allocator in " + o.name;
      Host h(ALLOC, CALL, 0);
      zorp_State *Z = zorp_new(everyalloc, &h);
      zorp_setoutput(Z, hostwriter, &h);
      h.Z = Z;
      const bool push = o.name == std::string("zorp_push");
      if (!push) {
        EXPECT_EQ(zorp_push(Z, "(a)", 3), ZORP_OK) << what;  // something to give back
      }
      h.call = i.call;
      h.calls = 0;
      h.at = 1;
      o.call(Z);
      EXPECT_EQ(h.callstatus, ZORP_BADCALL) << what;
      EXPECT_EQ(h.callmsg, std::string(i.name) + ": called during a run of the same state") << what;
      if (o.name != std::string("zorp_free")) {
        h.at = 0;
        h.prog = "S";
        EXPECT_EQ(runhost(h), push ? ZORP_OK : ZORP_FAILED) << what;
        EXPECT_EQ(h.out, push ? "(b)" : "") << what;
        zorp_free(Z);
      }
      EXPECT_EQ(h.outstanding, 0) << what;
    }
  Host h(ALLOC, THROW, 1);
  zorp_State *Z = newhost(h);
  h.calls = 0;
  EXPECT_THROW(zorp_push(Z, "(a)", 3), Boom);
  h.at = 0;
  EXPECT_EQ(zorp_push(Z, "(b)", 3), ZORP_OK);
  h.prog = "S";
  EXPECT_EQ(runhost(h), ZORP_OK);
  EXPECT_EQ(h.out, "(b)");
  zorp_free(Z);
  EXPECT_EQ(h.outstanding, 0);
}

// What a callback may do with its own state: ask for the message and the
// failure (those of the run so far) and stop the run.
TEST(Unwind, CallsFromInsideTheRunAllowed) {
  Host h(WRITER, CALL, 1);
  h.prog = "(a)S(:^):^";
  h.call = [](zorp_State *Z) -> int {
    zorp_Error e;
    if (zorp_error(Z, &e) != ZORP_OK || e.kind != ZORP_E_NONE || *zorp_message(Z)) return -1;
    zorp_interrupt(Z);
    return ZORP_OK;
  };
  zorp_State *Z = newhost(h);
  EXPECT_EQ(runhost(h), ZORP_INTERRUPTED);
  EXPECT_EQ(h.callstatus, ZORP_OK);
  EXPECT_EQ(h.out, "a");
  EXPECT_EQ(h.err, "Error: Interrupted\n");
  zorp_free(Z);
}

// Calls deeper in the stack than the callback's caller was, the stack in
// between written over, as after a jump out a host goes on in a deeper
// frame.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline, no_sanitize_address))
#endif
void deep(const std::function<void()> &f) {
  volatile unsigned char pad[64 << 10];
  for (size_t i = 0; i < sizeof pad; i++) pad[i] = 0x5a;
  f();
  pad[0] = pad[1];
}

// After a callback jumped out of a run, the next call is taken for one
// after the run also where it comes from deeper in the stack, or from
// another thread (whose stack lies below: the run is left deep, so that
// the mark it leaves stays as it was).
TEST(Unwind, AfterAJumpFromDeeperOrAnotherThread) {
  const Outcome want = fresh("(Hello)S", 0);
  for (bool thread : {false, true}) {
    Host h(WRITER, JUMP, 2);
    h.prog = heavy;
    zorp_State *Z = newhost(h);
    Outcome got;
    if (thread) {
      deep([&] { ASSERT_EQ(runhost(h), -1); });
      std::thread([&] { got = runon(Z, "(Hello)S", 0); }).join();
    } else {
      ASSERT_EQ(runhost(h), -1);
      deep([&] { got = runon(Z, "(Hello)S", 0); });
    }
    EXPECT_EQ(got, want) << (thread ? "another thread" : "deeper");
    zorp_free(Z);
    EXPECT_EQ(h.outstanding, 0);
  }
}

}  // namespace
