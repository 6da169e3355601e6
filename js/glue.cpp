// The npm package's core: the library (zorp.h) compiled to WebAssembly with
// the calls that js/index.js makes. Each JavaScript State owns a jstate,
// known to the script by a number (id) that the callbacks name it by.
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
