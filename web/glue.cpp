// Browser build: what worker.js calls, and the step recorder behind the
// step view. Both streams go to the worker as bytes, chunk by chunk, as the
// core flushes them; each recorded step goes as separate texts (the stack
// values, the rest of the program, the continuations), so nothing has to be
// parsed back out of a trace line.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // fopencookie
#endif
#include <emscripten.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

#include "underload.h"

// The worker's side (worker.js). Each call hands over a copy of the bytes.
EM_JS(void, js_write, (int fd, const char *p, int n), { Module.zorpWrite(fd, HEAPU8.slice(p, p + n)); });
EM_JS(void, js_step, (double n), { Module.zorpStep(n); });
EM_JS(void, js_text, (int kind, const char *p, int n, int cut), {
  Module.zorpText(kind, HEAPU8.slice(p, p + n), cut);
});
EM_JS(void, js_endstep, (), { Module.zorpEndStep(); });
EM_JS(void, js_stopped, (), { Module.zorpStopped(); });
EM_JS(void, js_tick, (), { Module.zorpTick(); });

// Called by the core as it works: the worker posts what it holds back.
uint32_t tickleft = 1 << 16;
void tick() {
  tickleft = 1 << 16;
  js_tick();
}

static ssize_t tojs(void *fd, const char *p, size_t n) {
  if (n)  // musl's fflush ends with a write of nothing
    js_write(static_cast<int>(reinterpret_cast<intptr_t>(fd)), p, static_cast<int>(n));
  return static_cast<ssize_t>(n);
}

static FILE *jsstream(int fd) {
  cookie_io_functions_t io = {nullptr, tojs, nullptr, nullptr};
  FILE *f = fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), "w", io);
  if (f) setvbuf(f, nullptr, _IOFBF, 1 << 16);
  return f;
}

// ---------------------------------------------------------- step recorder --

// A text is cut at TEXTCAP bytes, and recording ends once the texts sent
// add up to BUDGET: a value whose text doubles at every step would
// otherwise take the recorder exponential time and memory. The texts are
// written as at level 5, which writes the same bytes as levels 0 to 4 but
// changes no element on the way, so that a walk cut short leaves the
// elements as they were.
constexpr size_t TEXTCAP = 1 << 16, BUDGET = 64 << 20;

static double nsteps;  // steps run (a double: a long run passes 2^32)
static double maxsteps;
static bool capped;
static size_t sent;

static std::jmp_buf *textjb;  // where a text that has reached its cap ends
static char textbuf[TEXTCAP];
static size_t textlen;
static bool textcut;

static ssize_t totext(void *, const char *p, size_t n) {
  size_t room = TEXTCAP - textlen, k = n < room ? n : room;
  for (size_t i = 0; i < k; i++) textbuf[textlen + i] = p[i];
  textlen += k;
  if (k < n) {
    textcut = true;
    std::longjmp(*textjb, 1);
  }
  return static_cast<ssize_t>(n);
}

static ssize_t tonothing(void *, const char *, size_t n) { return static_cast<ssize_t>(n); }

static FILE *textf, *nullf;

// Sends the text of list e (kind 0: a stack value, 1: the rest of the
// program, 2: a continuation).
static void sendtext(int kind, el *e) {
  textlen = 0;
  textcut = false;
  std::jmp_buf jb, *outer = bailout;
  textjb = &jb;
  bailout = &jb;  // an error in the walk (there should be none) ends the text too
  FILE *err = errf;
  errf = nullf;
  int savedlevel = debuglevel;
  debuglevel = 5;
  if (!setjmp(jb)) {
    serialize(e, textf, 0);
  } else {
    resetserializer();  // the walk's own stack was left behind
  }
  debuglevel = savedlevel;
  errf = err;
  bailout = outer;
  textjb = nullptr;
  sent += textlen;
  js_text(kind, textbuf, static_cast<int>(textlen), textcut);
}

static void recordstep() {
  nsteps++;
  if (capped) return;
  if (nsteps > maxsteps || sent >= BUDGET) {
    capped = true;
    if (sent >= BUDGET) js_stopped();
    return;
  }
  js_step(nsteps);
  static std::vector<el *> below;  // the stack, top first
  below.clear();
  for (el *s = stack; s; s = s->next) below.push_back(s);
  for (size_t i = below.size(); i-- > 0;) sendtext(0, below[i]->inner);
  sendtext(1, ip);
  for (el *z = zerostack; z; z = z->next) sendtext(2, z->inner);
  js_endstep();
}

// ------------------------------------------------------------ entry points --

extern "C" {

// Runs prog[0, len) in mode 1 (Underload) or 2 (Underlambda) at `level`;
// with steps, records up to maxsteps steps. Returns the exit status.
EMSCRIPTEN_KEEPALIVE int zorp_run(const char *prog, int len, int mode, int level, int steps, double maxsteps_) {
  FILE *out = jsstream(1), *err = jsstream(2);
  textf = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, totext, nullptr, nullptr});
  nullf = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, tonothing, nullptr, nullptr});
  if (!out || !err || !textf || !nullf) return -1;
  setvbuf(textf, nullptr, _IONBF, 0);  // nothing left in a stdio buffer when a text is cut
  nsteps = 0;
  maxsteps = maxsteps_;
  capped = false;
  sent = 0;
  stephook = steps ? recordstep : nullptr;
  int status = runprogram(prog, static_cast<size_t>(len), mode == 2 ? underlambda : underload, level, out, err);
  stephook = nullptr;
  fclose(out);
  fclose(err);
  fclose(textf);
  fclose(nullf);
  return status;
}

// After a run with steps: how many ran, and whether recording stopped
// before the end.
EMSCRIPTEN_KEEPALIVE double zorp_steps() { return nsteps; }
EMSCRIPTEN_KEEPALIVE int zorp_capped() { return capped; }
}
