// Browser build: what worker.js calls, and the step recorder behind the
// step view, both through the library's public interface (zorp.h). Both
// streams go to the worker as bytes, chunk by chunk, as the core hands them
// on; each recorded step goes as separate texts (the stack values, the rest
// of the program, the continuations), so nothing has to be parsed back out
// of a trace line.
#include <emscripten.h>

#include <unordered_map>
#include <vector>

#include "zorp.h"

// The worker's side (worker.js). js_write hands over a copy of the bytes;
// js_text a view of the heap, which the worker copies before it returns.
EM_JS(void, js_write, (int fd, const char *p, int n), { Module.zorpWrite(fd, HEAPU8.slice(p, p + n)); });
EM_JS(void, js_step, (double n), { Module.zorpStep(n); });
EM_JS(void, js_text, (int kind, const char *p, int n, int cut, int same), {
  Module.zorpText(kind, HEAPU8.subarray(p, p + n), cut, same);
});
EM_JS(void, js_endstep, (), { Module.zorpEndStep(); });
EM_JS(void, js_stopped, (), { Module.zorpStopped(); });
EM_JS(void, js_tick, (), { Module.zorpTick(); });

// Each stream gathers its bytes in a buffer, handed on when it is full,
// when the core asks for a flush (after every "S", at the end of a run) and
// at every pulse: a program that writes a byte at a time would otherwise
// cost the worker a message per byte.
constexpr size_t CHUNK = 1 << 16;
struct stream {
  int fd;
  size_t n;
  char buf[CHUNK];
};
static stream outs{1, 0, {}}, errs{2, 0, {}};

static void handon(stream &s) {
  if (s.n) js_write(s.fd, s.buf, static_cast<int>(s.n));
  s.n = 0;
}

static int tojs(void *ud, const void *p, size_t n) {
  stream &s = *static_cast<stream *>(ud);
  if (n == 0) {
    handon(s);
    return 0;
  }
  const char *q = static_cast<const char *>(p);
  while (n) {
    size_t k = CHUNK - s.n < n ? CHUNK - s.n : n;
    for (size_t i = 0; i < k; i++) s.buf[s.n + i] = q[i];
    s.n += k;
    q += k;
    n -= k;
    if (s.n == CHUNK) handon(s);
  }
  return 0;
}

// The core at work: what waits here, and what the worker holds back, goes on.
static void pulse(void *) {
  handon(outs);
  handon(errs);
  js_tick();
}

// ---------------------------------------------------------- step recorder --

// A text is cut at TEXTCAP bytes, and recording ends once the texts sent
// add up to BUDGET: a value whose text doubles at every step would
// otherwise take the recorder exponential time and memory.
constexpr size_t TEXTCAP = 1 << 16, BUDGET = 64 << 20;

struct recorder {
  double nsteps;  // steps run (a double: a long run passes 2^32)
  double maxsteps;
  bool capped;
  size_t sent;
  std::vector<const zorp_Cell *> below;  // the stack, top first
  std::unordered_map<const zorp_Value *, int> first;  // a value: its lowest entry
  char text[TEXTCAP];
};

// Sends the text of x (kind 0: a stack value, 1: the rest of the program,
// 2: a continuation). same: for a stack value that a lower entry holds too
// (the one value in two places, as ":" leaves it), that entry's index from
// the bottom; else -1. Only the value's text is sent for the lowest entry.
static void sendtext(recorder &r, const zorp_View *v, int kind, const zorp_Value *x, int same = -1) {
  int cut = 0;
  size_t n = same >= 0 ? 0 : zorp_text(v, x, r.text, TEXTCAP, &cut);
  r.sent += n;
  js_text(kind, r.text, static_cast<int>(n), cut, same);
}

static int recordstep(void *ud, const zorp_View *v) {
  recorder &r = *static_cast<recorder *>(ud);
  r.nsteps++;
  if (r.capped) return 0;
  if (r.nsteps > r.maxsteps || r.sent >= BUDGET) {
    r.capped = true;
    if (r.sent >= BUDGET) js_stopped();
    return 0;
  }
  js_step(r.nsteps);
  r.below.clear();
  for (const zorp_Cell *c = zorp_view_stack(v); c; c = zorp_cell_below(c)) r.below.push_back(c);
  r.first.clear();
  for (size_t i = r.below.size(); i-- > 0;) {
    const zorp_Value *x = zorp_cell_value(r.below[i]);
    const int k = static_cast<int>(r.below.size() - 1 - i);   // from the bottom
    int same = -1;
    if (x) {
      auto at = r.first.emplace(x, k);
      if (!at.second) same = at.first->second;
    }
    sendtext(r, v, 0, x, same);
  }
  sendtext(r, v, 1, zorp_view_rest(v));
  for (const zorp_Cell *c = zorp_view_conts(v); c; c = zorp_cell_below(c)) sendtext(r, v, 2, zorp_cell_value(c));
  js_endstep();
  return 0;
}

// ------------------------------------------------------------ entry points --

static zorp_State *Z;
static recorder rec;

extern "C" {

// Runs prog[0, len) in mode 1 (Underload) or 2 (Underlambda) at `level`;
// with steps, records up to maxsteps steps. Returns the exit status of the
// command-line interpreter, or -1 when there is no state.
EMSCRIPTEN_KEEPALIVE int web_run(const char *prog, int len, int mode, int level, int steps, double maxsteps) {
  if (!Z) {
    Z = zorp_new(nullptr, nullptr);
    if (!Z) return -1;
    zorp_setoutput(Z, tojs, &outs);
    zorp_seterror(Z, tojs, &errs);
    zorp_setpulse(Z, pulse, nullptr);
  }
  rec.nsteps = 0;
  rec.maxsteps = maxsteps;
  rec.capped = false;
  rec.sent = 0;
  zorp_setmode(Z, mode == 2 ? ZORP_UNDERLAMBDA : ZORP_UNDERLOAD);
  zorp_setlevel(Z, level);
  zorp_sethook(Z, steps ? recordstep : nullptr, &rec);
  int status = zorp_run(Z, prog, static_cast<size_t>(len));
  return status == ZORP_OK ? 0 : 1;
}

// After a run with steps: how many ran, and whether recording stopped
// before the end.
EMSCRIPTEN_KEEPALIVE double web_steps() { return rec.nsteps; }
EMSCRIPTEN_KEEPALIVE int web_capped() { return rec.capped; }

// After a run: its failure as the library reports it (zorp_error), into
// out[0, 4): kind, command (a code point, or -1), built (0 or 1), and the
// byte offset in the program as written (or -1). Returns 0, or -1 when no
// run has been.
EMSCRIPTEN_KEEPALIVE int web_error(double *out) {
  if (!Z || !out) return -1;
  zorp_Error e;
  zorp_error(Z, &e);
  out[0] = e.kind;
  out[1] = e.command;
  out[2] = e.built;
  out[3] = static_cast<double>(e.offset);
  return 0;
}
}
