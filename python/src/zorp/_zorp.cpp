// The extension module zorp._zorp: one zorp_State per Core object, and a
// run that hands back everything the run left as plain Python values. The
// package's __init__.py builds the public types (Result, State) on top.
//
// While a program runs the GIL is released, so that other threads run
// programs (or Python) at the same time; a callback (output, error, step
// hook) takes it back while it runs.
// A callback that raises has its exception kept, and the run stopped (the
// writers fail, the hook returns 1, zorp_interrupt): once the run is back,
// the exception is raised from run() as it was.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "bytebuf.h"
#include "zorp.h"

namespace {

using zorpbind::append;
using zorpbind::release;
using buffer = zorpbind::bytebuf;

// Bytes that reach a callable are passed on in pieces of at most this many,
// and at every flush the core asks for (after each "S", at the end).
constexpr size_t PASSON = 1 << 16;

using clock = std::chrono::steady_clock;

struct Core;

// One stream of a run.
struct stream {
  Core *core;
  PyObject *fn;  // the callable, or null: gathered into buf for the result
  buffer buf;
};

struct Core {
  PyObject_HEAD
  zorp_State *Z;
  bool busy;            // a run is under way
  // The run under way.
  stream out, err;
  PyObject *hook;       // the step hook, or null
  PyObject *exc[3];     // the first exception a callback raised
  PyThreadState *ts;    // the saved thread state while the GIL is released
  bool signals;         // this is the main thread: check for signals
  bool deadline;        // a time limit is set
  bool timedout;
  clock::time_point end;
  size_t textcap;       // a step hook's texts are cut at this many bytes
  char *text;           // the buffer for them
};

bool pending(Core *c) { return c->exc[0] != nullptr; }

// The GIL held for a callback, in the run (which released it).
struct withgil {
  Core *c;
  explicit withgil(Core *core) : c(core) { PyEval_RestoreThread(c->ts); }
  ~withgil() { c->ts = PyEval_SaveThread(); }
  withgil(const withgil &) = delete;
  withgil &operator=(const withgil &) = delete;
};

// Keeps the exception set now (the first one only) and stops the run.
void keepexc(Core *c) {
  if (!pending(c))
    PyErr_Fetch(&c->exc[0], &c->exc[1], &c->exc[2]);
  else
    PyErr_Clear();
  if (!c->exc[0]) c->exc[0] = Py_NewRef(PyExc_SystemError);
  // (After the run, a request would stop the next one.)
  if (c->busy) zorp_interrupt(c->Z);
}

// Passes what the stream holds to its callable; false when it raised.
bool passon(stream &s) {
  if (!s.buf.n) return true;
  PyObject *b = PyBytes_FromStringAndSize(s.buf.p, static_cast<Py_ssize_t>(s.buf.n));
  s.buf.n = 0;
  PyObject *r = b ? PyObject_CallOneArg(s.fn, b) : nullptr;
  Py_XDECREF(b);
  if (!r) {
    keepexc(s.core);
    return false;
  }
  Py_DECREF(r);
  return true;
}

int writer(void *ud, const void *p, size_t n) {
  stream &s = *static_cast<stream *>(ud);
  if (s.fn && pending(s.core)) return EIO;  // the run is being stopped
  if (n && !append(s.buf, p, n)) return ENOMEM;
  if (s.fn && (n == 0 || s.buf.n >= PASSON)) {
    withgil g(s.core);
    if (!passon(s)) return EIO;
  }
  return 0;
}

// The time limit and, on the main thread, Ctrl-C (a signal handler of
// Python's that has run since: KeyboardInterrupt).
void pulse(void *ud) {
  Core *c = static_cast<Core *>(ud);
  if (c->deadline && !c->timedout && clock::now() >= c->end) {
    c->timedout = true;
    zorp_interrupt(c->Z);
  }
  if (!c->signals) return;
  withgil g(c);
  if (PyErr_CheckSignals() < 0) keepexc(c);
}

// The text of x, cut at textcap bytes; null when Python raised.
PyObject *textof(Core *c, const zorp_View *v, const zorp_Value *x, bool *cut) {
  int k = 0;
  size_t n = zorp_text(v, x, c->text, c->textcap, &k);
  if (k) *cut = true;
  return PyBytes_FromStringAndSize(c->text, static_cast<Py_ssize_t>(n));
}

// The texts of the values from cell e down, as a tuple; null when Python
// raised.
PyObject *textsfrom(Core *c, const zorp_View *v, const zorp_Cell *e, bool *cut) {
  PyObject *list = PyList_New(0);
  for (; list && e; e = zorp_cell_below(e)) {
    PyObject *t = textof(c, v, zorp_cell_value(e), cut);
    if (!t || PyList_Append(list, t) < 0) Py_CLEAR(list);
    Py_XDECREF(t);
  }
  PyObject *tuple = list ? PyList_AsTuple(list) : nullptr;
  Py_XDECREF(list);
  return tuple;
}

// Calls hook(stack, rest, conts, cut): the stack top first, the
// continuations most recent first, all as bytes. False, and only False,
// stops the run: a hook such as list.append returns something else.
int stephook(void *ud, const zorp_View *v) {
  Core *c = static_cast<Core *>(ud);
  withgil g(c);
  if (pending(c)) return 1;
  bool cut = false;
  PyObject *stack = textsfrom(c, v, zorp_view_stack(v), &cut);
  PyObject *conts = stack ? textsfrom(c, v, zorp_view_conts(v), &cut) : nullptr;
  PyObject *rest = conts ? textof(c, v, zorp_view_rest(v), &cut) : nullptr;
  PyObject *r = rest ? PyObject_CallFunction(c->hook, "OOOO", stack, rest, conts, cut ? Py_True : Py_False) : nullptr;
  Py_XDECREF(stack);
  Py_XDECREF(conts);
  Py_XDECREF(rest);
  if (!r) {
    keepexc(c);
    return 1;
  }
  int stop = r == Py_False;
  Py_DECREF(r);
  return stop;
}

PyObject *Core_new(PyTypeObject *type, PyObject *, PyObject *) {
  Core *c = reinterpret_cast<Core *>(type->tp_alloc(type, 0));
  if (!c) return nullptr;
  c->Z = zorp_new(nullptr, nullptr);
  if (!c->Z) {
    Py_DECREF(c);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject *>(c);
}

void Core_dealloc(Core *c) {
  if (c->Z) zorp_free(c->Z);
  PyTypeObject *type = Py_TYPE(c);
  type->tp_free(reinterpret_cast<PyObject *>(c));
  Py_DECREF(type);  // a heap type: each object holds it
}

bool usable(Core *c) {
  if (!c->Z) {
    PyErr_SetString(PyExc_ValueError, "the state is closed");
    return false;
  }
  if (c->busy) {
    PyErr_SetString(PyExc_RuntimeError, "the state is running a program");
    return false;
  }
  return true;
}

PyObject *Core_close(Core *c, PyObject *) {
  if (c->busy) {
    PyErr_SetString(PyExc_RuntimeError, "the state is running a program");
    return nullptr;
  }
  if (c->Z) zorp_free(c->Z);
  c->Z = nullptr;
  Py_RETURN_NONE;
}

PyObject *Core_interrupt(Core *c, PyObject *) {
  if (c->Z) zorp_interrupt(c->Z);
  Py_RETURN_NONE;
}

PyObject *nonefor(PyObject *x) { return x == Py_None ? nullptr : x; }

// run(program, mode, level, stack, keep, steps, work, outbytes, timeout,
//     output, error, hook, signals, textcap) -> (status, stdout, stderr,
//     message, kind, offset, command, built, stack, (steps, work,
//     outbytes, peakmem), timedout)
// program and the stack values are bytes; the stack is given top first;
// timeout is in seconds, negative for none.
PyObject *Core_run(Core *c, PyObject *args) {
  Py_buffer prog;
  int mode, level, keep, signals;
  unsigned long long steps, work, outbytes;
  double timeout;
  PyObject *stack, *out, *err, *hook;
  Py_ssize_t textcap;
  if (!PyArg_ParseTuple(args, "y*iiO!pKKKdOOOpn", &prog, &mode, &level, &PyTuple_Type, &stack, &keep, &steps, &work,
                        &outbytes, &timeout, &out, &err, &hook, &signals, &textcap))
    return nullptr;
  // Refused before anything of the state is touched: the run under way
  // (of another thread, or the one whose callable this is) owns it.
  if (!usable(c)) {
    PyBuffer_Release(&prog);
    return nullptr;
  }
  PyObject *result = nullptr;
  zorp_State *Z = c->Z;
  if (zorp_setmode(Z, mode) != ZORP_OK || zorp_setlevel(Z, level) != ZORP_OK) {
    PyErr_SetString(PyExc_ValueError, "mode or level out of range");
    goto done;
  }
  zorp_clearpush(Z);
  for (Py_ssize_t i = PyTuple_GET_SIZE(stack); i-- > 0;) {
    PyObject *v = PyTuple_GET_ITEM(stack, i);
    char *p;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(v, &p, &n) < 0) goto done;
    if (zorp_push(Z, p, static_cast<size_t>(n)) != ZORP_OK) {
      const char *m = zorp_message(Z);
      PyErr_Format(PyExc_ValueError, "stack value %zd: %s", i, *m ? m : "not accepted");
      zorp_clearpush(Z);
      goto done;
    }
  }
  zorp_keepstack(Z, keep);
  // The library counts steps and work only in a metered run, and every
  // result reports them: a run with no step limit gets the largest one.
  zorp_setlimits(Z, steps ? steps : UINT64_MAX, work, outbytes);

  c->out = stream{c, nonefor(out), {}};
  c->err = stream{c, nonefor(err), {}};
  c->hook = nonefor(hook);
  c->exc[0] = c->exc[1] = c->exc[2] = nullptr;
  c->ts = nullptr;
  c->signals = signals;
  c->deadline = timeout >= 0;
  c->timedout = false;
  if (c->deadline) {
    // A limit past what the clock holds is no limit.
    auto d = std::chrono::duration<double>(timeout);
    if (d < std::chrono::duration<double>(clock::duration::max() - clock::now().time_since_epoch()) / 2)
      c->end = clock::now() + std::chrono::duration_cast<clock::duration>(d);
    else
      c->deadline = false;
  }
  c->textcap = textcap > 0 ? static_cast<size_t>(textcap) : 1;
  c->text = nullptr;
  if (c->hook) {
    c->text = static_cast<char *>(std::malloc(c->textcap));
    if (!c->text) {
      PyErr_NoMemory();
      goto done;
    }
  }
  zorp_setoutput(Z, writer, &c->out);
  zorp_seterror(Z, writer, &c->err);
  zorp_sethook(Z, c->hook ? stephook : nullptr, c);
  zorp_setpulse(Z, c->deadline || c->signals ? pulse : nullptr, c);
  c->busy = true;
  {
    c->ts = PyEval_SaveThread();
    int status = zorp_run(Z, prog.buf, static_cast<size_t>(prog.len));
    PyEval_RestoreThread(c->ts);
    c->ts = nullptr;
    c->busy = false;
    zorp_setoutput(Z, nullptr, nullptr);
    zorp_seterror(Z, nullptr, nullptr);
    zorp_sethook(Z, nullptr, nullptr);
    zorp_setpulse(Z, nullptr, nullptr);
    // What a callable has not yet been given (the core flushes at the
    // end, so only after a failure of its own).
    if (c->out.fn && !pending(c)) passon(c->out);
    if (c->err.fn && !pending(c)) passon(c->err);
    if (pending(c)) {
      PyErr_Restore(c->exc[0], c->exc[1], c->exc[2]);
      c->exc[0] = c->exc[1] = c->exc[2] = nullptr;
      goto done;
    }
    zorp_Error e;
    zorp_error(Z, &e);
    zorp_Stats st;
    std::memset(&st, 0, sizeof st);
    zorp_stats(Z, &st);
    size_t nstack = zorp_stacksize(Z);
    PyObject *left = PyTuple_New(static_cast<Py_ssize_t>(nstack));
    if (!left) goto done;
    for (size_t i = 0; i < nstack; i++) {
      size_t n = 0;
      const char *p = zorp_stackvalue(Z, i, &n);
      PyObject *v = PyBytes_FromStringAndSize(p ? p : "", p ? static_cast<Py_ssize_t>(n) : 0);
      if (!v) {
        Py_DECREF(left);
        goto done;
      }
      PyTuple_SET_ITEM(left, static_cast<Py_ssize_t>(i), v);
    }
    const char *msg = zorp_message(Z);
    // (A callable's stream has nothing left here.)
    result = Py_BuildValue("iy#y#NiLiiN(KKKK)O", status, c->out.buf.p ? c->out.buf.p : "",
                           static_cast<Py_ssize_t>(c->out.buf.n), c->err.buf.p ? c->err.buf.p : "",
                           static_cast<Py_ssize_t>(c->err.buf.n),
                           PyUnicode_DecodeUTF8(msg, static_cast<Py_ssize_t>(std::strlen(msg)), "replace"), e.kind,
                           static_cast<long long>(e.offset), static_cast<int>(e.command), e.built, left,
                           static_cast<unsigned long long>(st.steps), static_cast<unsigned long long>(st.work),
                           static_cast<unsigned long long>(st.outbytes), static_cast<unsigned long long>(st.peakmem),
                           c->timedout ? Py_True : Py_False);
  }
done:
  c->busy = false;
  release(c->out.buf);
  release(c->err.buf);
  std::free(c->text);
  c->text = nullptr;
  c->out.fn = c->err.fn = c->hook = nullptr;
  PyBuffer_Release(&prog);
  return result;
}

PyMethodDef Core_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(Core_run), METH_VARARGS,
     "run(program, mode, level, stack, keep, steps, work, outbytes, timeout, output, error, hook, signals, textcap)"},
    {"interrupt", reinterpret_cast<PyCFunction>(Core_interrupt), METH_NOARGS,
     "Asks the run under way (or the next one) to stop. Safe from any thread."},
    {"close", reinterpret_cast<PyCFunction>(Core_close), METH_NOARGS, "Gives back the state's memory."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot Core_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(Core_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(Core_dealloc)},
    {Py_tp_methods, Core_methods},
    {Py_tp_doc, const_cast<char *>("One interpreter state: runs programs one at a time.")},
    {0, nullptr}};

PyType_Spec Core_spec = {"zorp._zorp.Core", sizeof(Core), 0, Py_TPFLAGS_DEFAULT, Core_slots};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "zorp._zorp", "The C core of the zorp package.", -1,
                      nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__zorp(void) {
  PyObject *m = PyModule_Create(&module);
  if (!m) return nullptr;
  PyObject *core = PyType_FromSpec(&Core_spec);
  if (!core || PyModule_AddObjectRef(m, "Core", core) < 0 ||
      PyModule_AddStringConstant(m, "version", zorp_version()) < 0 ||
      PyModule_AddStringConstant(m, "header_version", ZORP_VERSION_STRING) < 0) {
    Py_XDECREF(core);
    Py_DECREF(m);
    return nullptr;
  }
  Py_DECREF(core);
  return m;
}
