// The npm package's core: the library (zorp.h) compiled to WebAssembly with
// the calls that js/index.js makes. Each JavaScript State owns a jstate,
// known to the script by a number (id) that the callbacks name it by.
// The same module also serves the playground's worker, through entry
// points of its own (web_run and the calls after it, at the end of this
// file): the package's script does not use them, and they are not part of
// its documented interface.
//
// The run's streams are gathered here, for the result, unless the State
// was given a callable for them: then they go to the script in pieces (at
// every flush the core asks for, and every 64 KiB). A callable that throws
// is caught on the script's side, which says so by returning nonzero: the
// run is then stopped (the writer fails, the hook stops, zorp_interrupt),
// so that no JavaScript exception ever crosses the core's frames.
#include <emscripten.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "bytebuf.h"
#include "zorp.h"

EM_JS(int, js_write, (int id, int fd, const char *p, int n), {
  return Module.zorpWrite(id, fd, HEAPU8.slice(p, p + n));
});
EM_JS(void, js_stepbegin, (int id), { Module.zorpStepBegin(id); });
EM_JS(void, js_text, (int id, int kind, const char *p, int n), {
  Module.zorpText(id, kind, HEAPU8.slice(p, p + n));
});
EM_JS(int, js_stepend, (int id, int cut), { return Module.zorpStepEnd(id, cut); });

namespace {

using zorpbind::append;
using buffer = zorpbind::bytebuf;

constexpr size_t PASSON = 1 << 16;

struct jstate;

struct stream {
  jstate *j;
  int fd;
  bool fn;  // the script has a callable for it
  buffer buf;
};

struct jstate {
  zorp_State *Z;
  int id;
  stream out, err;
  bool hook;
  bool thrown;  // a callable threw: the run is being stopped
  bool deadline, timedout;
  double end;  // emscripten_get_now() milliseconds
  size_t textcap;
  char *text;
};

void stop(jstate *j) {
  j->thrown = true;
  zorp_interrupt(j->Z);
}

bool passon(stream &s) {
  if (!s.buf.n) return true;
  int r = js_write(s.j->id, s.fd, s.buf.p, static_cast<int>(s.buf.n));
  s.buf.n = 0;
  if (r) stop(s.j);
  return !r;
}

int writer(void *ud, const void *p, size_t n) {
  stream &s = *static_cast<stream *>(ud);
  if (s.fn && s.j->thrown) return EIO;
  if (n && !append(s.buf, p, n)) return ENOMEM;
  if (s.fn && (n == 0 || s.buf.n >= PASSON) && !passon(s)) return EIO;
  return 0;
}

void pulse(void *ud) {
  jstate *j = static_cast<jstate *>(ud);
  if (j->deadline && !j->timedout && emscripten_get_now() >= j->end) {
    j->timedout = true;
    zorp_interrupt(j->Z);
  }
}

void sendtext(jstate *j, const zorp_View *v, int kind, const zorp_Value *x, int *cut) {
  int k = 0;
  size_t n = zorp_text(v, x, j->text, j->textcap, &k);
  if (k) *cut = 1;
  js_text(j->id, kind, j->text, static_cast<int>(n));
}

// The stack top first (kind 0), the rest (1), the continuations most
// recent first (2).
int stephook(void *ud, const zorp_View *v) {
  jstate *j = static_cast<jstate *>(ud);
  if (j->thrown) return 1;
  int cut = 0;
  js_stepbegin(j->id);
  for (const zorp_Cell *c = zorp_view_stack(v); c; c = zorp_cell_below(c)) sendtext(j, v, 0, zorp_cell_value(c), &cut);
  sendtext(j, v, 1, zorp_view_rest(v), &cut);
  for (const zorp_Cell *c = zorp_view_conts(v); c; c = zorp_cell_below(c)) sendtext(j, v, 2, zorp_cell_value(c), &cut);
  int r = js_stepend(j->id, cut);
  if (r == 2) stop(j);  // it threw
  return r != 0;
}

stream &streamof(jstate *j, int fd) { return fd == 2 ? j->err : j->out; }

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char *zj_version() { return zorp_version(); }

EMSCRIPTEN_KEEPALIVE jstate *zj_new(int id) {
  jstate *j = static_cast<jstate *>(std::calloc(1, sizeof(jstate)));
  if (!j) return nullptr;
  j->Z = zorp_new(nullptr, nullptr);
  if (!j->Z) {
    std::free(j);
    return nullptr;
  }
  j->id = id;
  j->out = stream{j, 1, false, {}};
  j->err = stream{j, 2, false, {}};
  return j;
}

EMSCRIPTEN_KEEPALIVE void zj_free(jstate *j) {
  if (!j) return;
  zorp_free(j->Z);
  std::free(j->out.buf.p);
  std::free(j->err.buf.p);
  std::free(j->text);
  std::free(j);
}

EMSCRIPTEN_KEEPALIVE int zj_push(jstate *j, const char *p, int n) { return zorp_push(j->Z, p, static_cast<size_t>(n)); }
EMSCRIPTEN_KEEPALIVE void zj_clearpush(jstate *j) { zorp_clearpush(j->Z); }
EMSCRIPTEN_KEEPALIVE void zj_interrupt(jstate *j) { zorp_interrupt(j->Z); }

// Runs prog[0, len); limits of 0 are none; timeout in milliseconds,
// negative for none. Returns the zorp_Status, or -1 when no memory was
// left for the step hook's texts.
EMSCRIPTEN_KEEPALIVE int zj_run(jstate *j, const char *prog, int len, int mode, int level, int keep, double steps,
                                double work, double outbytes, double timeout, int outfn, int errfn, int hook,
                                int textcap) {
  zorp_State *Z = j->Z;
  if (zorp_setmode(Z, mode) != ZORP_OK || zorp_setlevel(Z, level) != ZORP_OK) return ZORP_BADCALL;
  j->out.buf.n = j->err.buf.n = 0;
  j->out.fn = outfn;
  j->err.fn = errfn;
  j->hook = hook;
  j->thrown = false;
  j->deadline = timeout >= 0;
  j->timedout = false;
  j->end = emscripten_get_now() + timeout;
  std::free(j->text);
  j->text = nullptr;
  j->textcap = textcap > 0 ? static_cast<size_t>(textcap) : 1;
  if (hook && !(j->text = static_cast<char *>(std::malloc(j->textcap)))) return -1;
  zorp_keepstack(Z, keep);
  // The library counts steps and work only in a metered run, and every
  // result reports them: a run with no step limit gets the largest one.
  zorp_setlimits(Z, steps > 0 ? static_cast<uint64_t>(steps) : UINT64_MAX, static_cast<uint64_t>(work),
                 static_cast<uint64_t>(outbytes));
  zorp_setoutput(Z, writer, &j->out);
  zorp_seterror(Z, writer, &j->err);
  zorp_sethook(Z, hook ? stephook : nullptr, j);
  zorp_setpulse(Z, j->deadline ? pulse : nullptr, j);
  int status = zorp_run(Z, prog, static_cast<size_t>(len));
  // What a callable has not yet been given.
  if (j->out.fn && !j->thrown) passon(j->out);
  if (j->err.fn && !j->thrown) passon(j->err);
  return status;
}

// After a run: 1 when a callable threw, 2 when the time limit stopped it.
EMSCRIPTEN_KEEPALIVE int zj_how(jstate *j) { return j->thrown ? 1 : j->timedout ? 2 : 0; }
EMSCRIPTEN_KEEPALIVE const char *zj_out(jstate *j, int fd) { return streamof(j, fd).buf.p; }
EMSCRIPTEN_KEEPALIVE int zj_outlen(jstate *j, int fd) { return static_cast<int>(streamof(j, fd).buf.n); }
EMSCRIPTEN_KEEPALIVE const char *zj_message(jstate *j) { return zorp_message(j->Z); }

// The failure: kind, offset (-1: none), command (-1: none), built.
EMSCRIPTEN_KEEPALIVE double zj_error(jstate *j, int what) {
  zorp_Error e;
  zorp_error(j->Z, &e);
  switch (what) {
    case 0: return e.kind;
    case 1: return static_cast<double>(e.offset);
    case 2: return e.command;
    default: return e.built;
  }
}

// steps, work, outbytes, peakmem.
EMSCRIPTEN_KEEPALIVE double zj_stats(jstate *j, int what) {
  zorp_Stats st;
  std::memset(&st, 0, sizeof st);
  zorp_stats(j->Z, &st);
  uint64_t v[] = {st.steps, st.work, st.outbytes, st.peakmem};
  return what >= 0 && what < 4 ? static_cast<double>(v[what]) : 0;
}

EMSCRIPTEN_KEEPALIVE int zj_stacksize(jstate *j) { return static_cast<int>(zorp_stacksize(j->Z)); }
EMSCRIPTEN_KEEPALIVE const char *zj_stackvalue(jstate *j, int i) {
  size_t n;
  return zorp_stackvalue(j->Z, static_cast<size_t>(i), &n);
}
EMSCRIPTEN_KEEPALIVE int zj_stackvaluelen(jstate *j, int i) {
  size_t n = 0;
  zorp_stackvalue(j->Z, static_cast<size_t>(i), &n);
  return static_cast<int>(n);
}
}

// =========================================================== playground ==

// The playground's worker (web/worker.js in the source tree) drives this
// part. js_chunk hands over a copy of the bytes; js_steptext a view of the
// heap, which the worker copies before it returns.
EM_JS(void, js_chunk, (int fd, const char *p, int n), { Module.zorpChunk(fd, HEAPU8.slice(p, p + n)); });
EM_JS(void, js_step, (double n), { Module.zorpStep(n); });
EM_JS(void, js_steptext, (int kind, const char *p, int n, int cut, int same), {
  Module.zorpStepText(kind, HEAPU8.subarray(p, p + n), cut, same);
});
EM_JS(void, js_endstep, (), { Module.zorpEndStep(); });
EM_JS(void, js_stopped, (), { Module.zorpStopped(); });
EM_JS(void, js_tick, (), { Module.zorpTick(); });

// Each stream gathers its bytes in a buffer, handed on when it is full,
// when the core asks for a flush (after every "S", at the end of a run) and
// at every pulse: a program that writes a byte at a time would otherwise
// cost the worker a message per byte.
constexpr size_t CHUNK = 1 << 16;
struct chunks {
  int fd;
  size_t n;
  char buf[CHUNK];
};
static chunks outs{1, 0, {}}, errs{2, 0, {}};

static void handon(chunks &s) {
  if (s.n) js_chunk(s.fd, s.buf, static_cast<int>(s.n));
  s.n = 0;
}

static int tojs(void *ud, const void *p, size_t n) {
  chunks &s = *static_cast<chunks *>(ud);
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
static void tick(void *) {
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
static void sendsteptext(recorder &r, const zorp_View *v, int kind, const zorp_Value *x, int same = -1) {
  int cut = 0;
  size_t n = same >= 0 ? 0 : zorp_text(v, x, r.text, TEXTCAP, &cut);
  r.sent += n;
  js_steptext(kind, r.text, static_cast<int>(n), cut, same);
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
    sendsteptext(r, v, 0, x, same);
  }
  sendsteptext(r, v, 1, zorp_view_rest(v));
  for (const zorp_Cell *c = zorp_view_conts(v); c; c = zorp_cell_below(c)) sendsteptext(r, v, 2, zorp_cell_value(c));
  js_endstep();
  return 0;
}

// ------------------------------------------------- the playground's entry --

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
    zorp_setpulse(Z, tick, nullptr);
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
