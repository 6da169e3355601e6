// libFuzzer target: the first byte of an input picks the debug level (its
// value modulo the number of levels, so the digits 0 to 7 name their own
// level), the rest is the program, run on one state through the public
// interface with a limit on work and a bound on its diagnostics, so that
// every run ends soon; a state gives
// back every element between runs.
//
// Levels 3 and 4 are also checked against level 5 (the first that checks
// counts), which writes the same bytes on both streams but walks every
// value in full (no remembered texts, no threading through elements), and
// levels 0 to 2 against a run of the same level through the loop that a
// step hook selects, which has none of the fast loop's shortcuts (the
// one-step quote and join, for one): any difference is a finding. The
// limit on work makes every run below level 3 a metered one; a run there
// that ends within it is made again with no limit, in the loop that counts
// nothing, as the command line runs it, which has shortcuts of its own (a
// byte appended to a run in place): it must end the same way. So is a
// broken count or stack a finding, whatever the input. Every run is also made with
// the program given by a reader in pieces of 1 to 32 bytes (the first
// byte's bits above the level), which the reader checks as they come: the
// same bytes, status and place of a reader's fault as in one piece.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zorp.h"

struct Outcome {
  std::string out, err;
  int status;
  zorp_Error fault;
};

// A reader's fault is told by its kind and place.
static bool samefault(const zorp_Error &a, const zorp_Error &b) {
  bool reader = a.kind == ZORP_E_UNMATCHED || a.kind == ZORP_E_UNCLOSED || a.kind == ZORP_E_UNDECODABLE;
  return a.kind == b.kind && (!reader || a.offset == b.offset);
}

struct pieces {
  const uint8_t *p;
  size_t left, piece;
};

static ptrdiff_t inpieces(void *ud, void *buf, size_t cap) {
  pieces &r = *static_cast<pieces *>(ud);
  size_t n = r.left < r.piece ? r.left : r.piece;
  if (n > cap) n = cap;
  std::memcpy(buf, r.p, n);
  r.p += n;
  r.left -= n;
  return static_cast<ptrdiff_t>(n);
}

static int tostring(void *ud, const void *p, size_t n) {
  static_cast<std::string *>(ud)->append(static_cast<const char *>(p), n);
  return 0;
}

// The work limit does not count the diagnostics, and a trace grows with
// the stacks it shows: past ERRCAP bytes of them (about what the work limit
// let through when it counted them) the run is asked to stop, and is then
// not compared, so that every run ends soon. A run asked so in its last
// writes (the final stack's) may end by itself, as if nothing had asked:
// its diagnostics are cut short all the same, where each write happened
// to cross the bound, and it is not compared either.
constexpr size_t ERRCAP = size_t(1) << 16;

// The run was stopped, or its diagnostics cut short.
static bool cutshort(const Outcome &r) {
  return r.status == ZORP_INTERRUPTED || r.err.size() >= ERRCAP;
}
struct errsink {
  std::string *s;
  zorp_State *Z;
};

static int toerr(void *ud, const void *p, size_t n) {
  errsink &e = *static_cast<errsink *>(ud);
  if (e.s->size() < ERRCAP) e.s->append(static_cast<const char *>(p), n);
  if (e.s->size() >= ERRCAP) zorp_interrupt(e.Z);
  return 0;
}

static int nohook(void *, const zorp_View *) { return 0; }

static Outcome runonce(zorp_State *Z, const uint8_t *data, size_t size, int level, bool hook = false,
                       size_t piece = 0) {
  Outcome r;
  zorp_setlevel(Z, level);
  zorp_setoutput(Z, tostring, &r.out);
  errsink es{&r.err, Z};
  zorp_seterror(Z, toerr, &es);
  zorp_sethook(Z, hook ? nohook : nullptr, nullptr);
  pieces in{data, size, piece};
  r.status = piece ? zorp_runreader(Z, inpieces, &in, "program") : zorp_run(Z, data, size);
  zorp_error(Z, &r.fault);
  const char *m = zorp_message(Z);
  if (!std::strncmp(m, "Internal error: ", 16) || !std::strncmp(m, "Sanity check failed: ", 21)) std::abort();
  return r;
}

// The first level with all of the given features.
static int firstlevel(unsigned f) {
  int l = 0;
  while (l < ZORP_MAXLEVEL && (zorp_features(l) & f) != f) l++;
  return l;
}

// The limit on work that ends every run soon.
constexpr uint64_t WORK = 20000;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static zorp_State *Z = [] {
    zorp_State *z = zorp_new(nullptr, nullptr);
    if (!z) std::abort();
    zorp_setlimits(z, 0, WORK, 0);
    return z;
  }();
  if (size == 0) return 0;
  int level = data[0] % (ZORP_MAXLEVEL + 1);
  unsigned f = zorp_features(level);
  Outcome a = runonce(Z, data + 1, size - 1, level);
  if (!(f & (ZORP_CHECK | ZORP_COUNTS | ZORP_FLOW))) {
    // Without a trace, against the checking loop; with one, against the
    // first level that checks counts, which shows nothing more.
    Outcome b = !(f & ZORP_TRACE) ? runonce(Z, data + 1, size - 1, level, true) : runonce(Z, data + 1, size - 1, firstlevel(ZORP_CHECK));
    bool cut = a.status == ZORP_LIMIT || b.status == ZORP_LIMIT || cutshort(a) || cutshort(b);
    if (!cut && (a.out != b.out || a.err != b.err || a.status != b.status)) std::abort();
    if (!cut && !(f & ZORP_TRACE) && !samefault(a.fault, b.fault)) std::abort();
  }
  if (!(f & ZORP_TRACE) && a.status != ZORP_LIMIT && !cutshort(a)) {
    zorp_setlimits(Z, 0, 0, 0);
    Outcome d = runonce(Z, data + 1, size - 1, level);
    zorp_setlimits(Z, 0, WORK, 0);
    if (!cutshort(d) && (d.out != a.out || d.err != a.err || d.status != a.status || !samefault(a.fault, d.fault)))
      std::abort();
  }
  Outcome c = runonce(Z, data + 1, size - 1, level, false, (data[0] >> 3) % 32 + 1);
  bool cut = cutshort(a) || cutshort(c);
  if (!cut && (c.out != a.out || c.err != a.err || c.status != a.status || !samefault(a.fault, c.fault)))
    std::abort();
  return 0;
}
