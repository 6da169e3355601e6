// Every public call with the arguments a host may get wrong: a null state,
// null pointers, values out of range. None crashes; each says ZORP_BADCALL
// (or does nothing, as its declaration says), with a message where there is
// a state, and the state runs on as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "harness.h"
#include "zorp.h"

namespace {

// Serves as a reader callback that hands out "!" one byte at a time, using the int behind ud as
// its countdown. Starting from 1, the first call with room copies a byte and returns 1, and the
// next returns 0, which leaves the counter at -1. Since any call with room lowers the counter, a
// caller can tell from its value whether the reader was used.
ptrdiff_t onebyte(void *ud, void *buf, size_t cap) {
  int &left = *static_cast<int *>(ud);
  // The capacity is tested first, so a call with no room returns 0 without using up a byte or
  // touching buf.
  if (!cap || left-- <= 0) return 0;
  std::memcpy(buf, "!", 1);
  return 1;
}

// With a null state: every call. `want` is what the call gives back, as an
// int (a pointer as 1 when not null, a string as its length).
TEST(Args, NullState) {
  // These locals start with recognisable values so that a write through any of them shows up after
  // the table has run. The text fills buf exactly, seven characters and the terminator, so even an
  // empty string stored there would be noticed.
  int left = 1;
  char buf[8] = "xxxxxxx";
  int cut = 7;
  size_t len = 7;
  zorp_Error info{99, 99, 99, 99, 99};
  zorp_Stats st{9, 9, 9, 9};
  FILE *f = std::tmpfile();
  // A fatal check, because the table's lambdas and the final ftell need an open stream.
  ASSERT_NE(f, nullptr);
  // Rows that need the locals above capture them by reference, so the table must be run inside
  // this function. Calls that return nothing use a comma expression to yield 0, so those rows only
  // show that the call comes back.
  const struct {
    const char *name;
    std::function<int()> call;
    // Where a row joins two results with |, as for zorp_features, a want of 0 holds only if both
    // calls gave 0.
    int want;
  } cases[] = {
      {"zorp_free", [] { return zorp_free(nullptr), 0; }, 0},
      {"zorp_setmode", [] { return zorp_setmode(nullptr, ZORP_UNDERLOAD); }, ZORP_BADCALL},
      {"zorp_setlevel", [] { return zorp_setlevel(nullptr, 0); }, ZORP_BADCALL},
      {"zorp_setplaces", [] { return zorp_setplaces(nullptr, 1); }, ZORP_BADCALL},
      {"zorp_setoutput", [] { return zorp_setoutput(nullptr, tostring, nullptr); }, ZORP_BADCALL},
      {"zorp_seterror", [] { return zorp_seterror(nullptr, tostring, nullptr); }, ZORP_BADCALL},
      {"zorp_setoutputfile", [] { return zorp_setoutputfile(nullptr, stdout); }, ZORP_BADCALL},
      {"zorp_seterrorfile", [] { return zorp_seterrorfile(nullptr, stderr); }, ZORP_BADCALL},
      {"zorp_run", [] { return zorp_run(nullptr, "(a)S", 4); }, ZORP_BADCALL},
      {"zorp_runreader", [&] { return zorp_runreader(nullptr, onebyte, &left, "p"); }, ZORP_BADCALL},
      {"zorp_runfile", [&] { return zorp_runfile(nullptr, f, "p"); }, ZORP_BADCALL},
      {"zorp_message", [] { return static_cast<int>(std::strlen(zorp_message(nullptr))); }, 0},
      {"zorp_error", [&] { return zorp_error(nullptr, &info); }, ZORP_BADCALL},
      {"zorp_push", [] { return zorp_push(nullptr, "a", 1); }, ZORP_BADCALL},
      {"zorp_clearpush", [] { return zorp_clearpush(nullptr), 0; }, 0},
      {"zorp_keepstack", [] { return zorp_keepstack(nullptr, 1); }, ZORP_BADCALL},
      {"zorp_stacksize", [] { return static_cast<int>(zorp_stacksize(nullptr)); }, 0},
      {"zorp_stackvalue", [&] { return zorp_stackvalue(nullptr, 0, &len) != nullptr; }, 0},
      {"zorp_stats", [&] { return zorp_stats(nullptr, &st), 0; }, 0},
      {"zorp_setlimits", [] { return zorp_setlimits(nullptr, 1, 1, 1); }, ZORP_BADCALL},
      {"zorp_interrupt", [] { return zorp_interrupt(nullptr), 0; }, 0},
      {"zorp_setpulse", [] { return zorp_setpulse(nullptr, nullptr, nullptr); }, ZORP_BADCALL},
      {"zorp_sethook", [] { return zorp_sethook(nullptr, nullptr, nullptr); }, ZORP_BADCALL},
      {"zorp_view_stack", [] { return zorp_view_stack(nullptr) != nullptr; }, 0},
      {"zorp_view_conts", [] { return zorp_view_conts(nullptr) != nullptr; }, 0},
      {"zorp_cell_below", [] { return zorp_cell_below(nullptr) != nullptr; }, 0},
      {"zorp_cell_value", [] { return zorp_cell_value(nullptr) != nullptr; }, 0},
      {"zorp_view_rest", [] { return zorp_view_rest(nullptr) != nullptr; }, 0},
      {"zorp_text", [&] { return static_cast<int>(zorp_text(nullptr, nullptr, buf, sizeof buf, &cut)); }, 0},
      {"zorp_features", [] { return static_cast<int>(zorp_features(-1) | zorp_features(ZORP_MAXLEVEL + 1)); }, 0},
  };
  // EXPECT_EQ does not stop the loop, so one wrong row still lets the others run, and the name
  // tells which one failed. The checks on the locals come after the loop and so cover all the rows
  // together.
  for (const auto &c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
  // Nothing was written through the pointers given.
  EXPECT_EQ(left, 1);
  EXPECT_STREQ(buf, "xxxxxxx");
  // cut and len are the exceptions: they started at 7 and must now be 0, so zorp_text and
  // zorp_stackvalue have to clear these results even when the state is null.
  EXPECT_EQ(cut, 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(info.kind, 99);
  EXPECT_EQ(st.steps, 9u);
  // The position is still where std::tmpfile left it, at the start, so no call has moved the
  // stream.
  EXPECT_EQ(std::ftell(f), 0);
  std::fclose(f);
}

// With a state: null pointers and values out of range are refused with a
// message, and the failure zorp_error reports, and nothing is run or
// written; the values in range are taken. A run after each is exact.
TEST(Args, OnAState) {
  const struct {
    const char *name;
    std::function<int(zorp_State *)> call;
    int want;
    // Also decides what zorp_error must report afterwards: an empty string means that no failure
    // is recorded, whatever want says.
    const char *msg;  // zorp_message after the call
  } cases[] = {
      {"null program", [](zorp_State *Z) { return zorp_run(Z, nullptr, 5); }, ZORP_BADCALL,
       "zorp_run: the program is null"},
      {"null empty program", [](zorp_State *Z) { return zorp_run(Z, nullptr, 0); }, ZORP_OK, ""},
      {"mode 0", [](zorp_State *Z) { return zorp_setmode(Z, 0); }, ZORP_BADCALL, "zorp_setmode: no such mode"},
      {"mode 3", [](zorp_State *Z) { return zorp_setmode(Z, 3); }, ZORP_BADCALL, "zorp_setmode: no such mode"},
      {"Underlambda", [](zorp_State *Z) { return zorp_setmode(Z, ZORP_UNDERLAMBDA); }, ZORP_OK, ""},
      {"Underload", [](zorp_State *Z) { return zorp_setmode(Z, ZORP_UNDERLOAD); }, ZORP_OK, ""},
      {"level -1", [](zorp_State *Z) { return zorp_setlevel(Z, -1); }, ZORP_BADCALL, "zorp_setlevel: no such level"},
      {"level 8", [](zorp_State *Z) { return zorp_setlevel(Z, ZORP_MAXLEVEL + 1); }, ZORP_BADCALL,
       "zorp_setlevel: no such level"},
      {"places 2", [](zorp_State *Z) { return zorp_setplaces(Z, 2); }, ZORP_BADCALL, "zorp_setplaces: not 0 or 1"},
      {"places -1", [](zorp_State *Z) { return zorp_setplaces(Z, -1); }, ZORP_BADCALL, "zorp_setplaces: not 0 or 1"},
      {"places off", [](zorp_State *Z) { return zorp_setplaces(Z, 0); }, ZORP_OK, ""},
      {"null info", [](zorp_State *Z) { return zorp_error(Z, nullptr); }, ZORP_BADCALL, ""},
      {"null stats", [](zorp_State *Z) { return zorp_stats(Z, nullptr), 0; }, 0, ""},
      {"stack value out of range", [](zorp_State *Z) { return zorp_stackvalue(Z, 5, nullptr) != nullptr; }, 0, ""},
      {"null value", [](zorp_State *Z) { return zorp_push(Z, nullptr, 1); }, ZORP_BADCALL, "zorp_push: the text is null"},
      {"null empty value", [](zorp_State *Z) { return zorp_push(Z, nullptr, 0); }, ZORP_OK, ""},
      {"keep 2", [](zorp_State *Z) { return zorp_keepstack(Z, 2); }, ZORP_BADCALL,
       "zorp_keepstack: keep is neither 0 nor 1"},
  };
  // The reference outcome is computed once, on a new state that has had no other call, and each
  // row's later run is compared with it.
  const Outcome want = [] {
    zorp_State *Z = zorp_new(nullptr, nullptr);
    Outcome r = runon(Z, "(Hello)S", 0);
    zorp_free(Z);
    return r;
  }();
  // Each row gets a state of its own, so a failure or setting left by one call cannot affect the
  // next row.
  for (const auto &c : cases) {
    zorp_State *Z = zorp_new(nullptr, nullptr);
    // Declared inside the loop so that both start empty for each row, and they outlive the
    // zorp_free at the end of the body, as the state's callbacks were given their addresses.
    std::string out, err;
    zorp_setoutput(Z, tostring, &out);
    zorp_seterror(Z, tostring, &err);
    EXPECT_EQ(c.call(Z), c.want) << c.name;
    // The message, the error and the output are checked before the follow-up run, so what they
    // show comes from the tested call alone.
    EXPECT_STREQ(zorp_message(Z), c.msg) << c.name;
    zorp_Error e;
    int st = zorp_error(Z, &e);
    // Taken from the message and not from want, because the two can differ: "null info" returns
    // ZORP_BADCALL but has an empty message, so the second zorp_error must give ZORP_OK and
    // ZORP_E_NONE.
    bool refused = *c.msg != 0;
    EXPECT_EQ(st, refused ? ZORP_BADCALL : ZORP_OK) << c.name;
    EXPECT_EQ(e.kind, refused ? ZORP_E_BADCALL : ZORP_E_NONE) << c.name;
    EXPECT_EQ(out, "") << c.name;
    EXPECT_EQ(err, "") << c.name;
    // Accepted rows are held to this too: after switching to Underlambda, turning places off or
    // pushing an empty value, the run must still match the reference. A new row whose setting
    // alters the outcome of this program would fail here.
    EXPECT_EQ(runon(Z, "(Hello)S", 0), want) << c.name;
    zorp_free(Z);
  }
}

}  // namespace
