// zorp: Underload and Underlambda programs run by the zorp interpreter,
// compiled to WebAssembly (zorp-core.js holds it). The same in Node 18 and
// later, in browsers and in workers.
//
//   import { run } from 'zorp';
//   const r = await run('(Hello, world!)S');   // r.stdout: the bytes
//
// `load()` gives the synchronous interface once the core is loaded: `run`
// and `State`. `runInWorker` runs a program in a worker of its own, ended
// at a time limit whatever the program does.
import createCore from './zorp-core.js';

/** How a run ended (zorp_Status). The command line exits with 0 for OK, else 1. */
export const Status = Object.freeze({
  OK: 0, FAILED: 1, NOMEM: 2, WRITEFAIL: 3, LIMIT: 4, INTERRUPTED: 5, BADCALL: 6,
});

/** What a failure was (zorp_ErrorKind). */
export const ErrorKind = Object.freeze({
  NONE: 0, UNMATCHED: 1, UNCLOSED: 2, UNDECODABLE: 3, UNKNOWN: 4, UNDERFLOW: 5, NOMEM: 6,
  LIMIT: 7, INTERRUPT: 8, WRITE: 9, READ: 10, BADVALUE: 11, INTERNAL: 12, BADCALL: 13,
});

export const MAXLEVEL = 7;

const MODES = { underload: 1, underlambda: 2 };
const encoder = new TextEncoder();

function bytesof(x, what) {
  if (typeof x === 'string') return encoder.encode(x);
  if (x instanceof Uint8Array) return x;
  if (ArrayBuffer.isView(x)) return new Uint8Array(x.buffer, x.byteOffset, x.byteLength);
  if (x instanceof ArrayBuffer) return new Uint8Array(x);
  throw new TypeError(`${what} must be a string or a Uint8Array`);
}

function limit(x, what) {
  if (x === undefined || x === null) return 0;
  if (!Number.isSafeInteger(x) || x < 1) throw new RangeError(`${what} must be a positive integer`);
  return x;
}

function callable(x, what) {
  if (x === undefined || x === null) return null;
  if (typeof x !== 'function') throw new TypeError(`${what} must be a function`);
  return x;
}

// The options as the core takes them, checked.
function settings(options = {}) {
  const o = options ?? {};
  const level = o.level ?? 0;
  if (!Number.isInteger(level) || level < 0 || level > MAXLEVEL) throw new RangeError(`level must be an integer from 0 to ${MAXLEVEL}`);
  const mode = o.mode ?? 'underload';
  if (!(mode in MODES) || typeof mode !== 'string') throw new RangeError(`mode must be 'underload' or 'underlambda'`);
  const stack = o.stack ?? [];
  if (typeof stack === 'string' || !(Symbol.iterator in Object(stack))) throw new TypeError('stack must be an array of values');
  let timeout = -1;
  if (o.timeout !== undefined && o.timeout !== null) {
    if (typeof o.timeout !== 'number' || !(o.timeout >= 0)) throw new RangeError('timeout must be a number of seconds, 0 or more');
    timeout = o.timeout * 1000;
  }
  return {
    level, mode: MODES[mode], stack: Array.from(stack, (v) => bytesof(v, 'a stack value')),
    maxSteps: limit(o.maxSteps, 'maxSteps'), maxWork: limit(o.maxWork, 'maxWork'), maxOutput: limit(o.maxOutput, 'maxOutput'),
    timeout, output: callable(o.output, 'output'), error: callable(o.error, 'error'), onStep: callable(o.onStep, 'onStep'),
    keepStack: o.keepStack ?? true,
  };
}

// The core, loaded once; the States alive in it, by id, for its callbacks.
let loading = null;

class Core {
  constructor(m) {
    this.m = m;
    this.states = new Map();
    this.next = 1;
    m.zorpWrite = (id, fd, bytes) => this.states.get(id).write(fd, bytes);
    m.zorpStepBegin = (id) => this.states.get(id).stepBegin();
    m.zorpText = (id, kind, bytes) => this.states.get(id).text(kind, bytes);
    m.zorpStepEnd = (id, cut) => this.states.get(id).stepEnd(cut);
    this.version = m.UTF8ToString(m._zj_version());
    const core = this;
    /** An interpreter state that runs programs one at a time: see State.run. */
    this.State = class State {
      constructor({ stepText = 1 << 20 } = {}) {
        if (!Number.isSafeInteger(stepText) || stepText < 1) throw new RangeError('stepText must be a positive integer');
        this._core = core;
        this._id = core.next++;
        this._j = core.m._zj_new(this._id);
        if (!this._j) throw new RangeError('Out of memory');
        this._stepText = stepText;
        this._run = null;
        core.states.set(this._id, this);
      }
      /** Runs a program and returns its result; see the README for the options. */
      run(program, options) { return core.run(this, program, options); }
      /** Asks the run under way (from one of its callables) or the next one to stop. */
      interrupt() { if (this._j) core.m._zj_interrupt(this._j); }
      /** Gives back the state's memory. */
      close() {
        if (this._run) throw new Error('the state is running a program');
        if (!this._j) return;
        core.m._zj_free(this._j);
        core.states.delete(this._id);
        this._j = 0;
      }
      // The core's callbacks: 0 to go on, else the run is stopped (a callable
      // threw: its exception is kept, to be thrown from run).
      write(fd, bytes) {
        const r = this._run;
        try {
          (fd === 2 ? r.error : r.output)(bytes);
          return 0;
        } catch (e) {
          r.thrown ??= { e };
          return 1;
        }
      }
      stepBegin() { this._run.step = { stack: [], rest: null, conts: [], cut: false }; }
      text(kind, bytes) {
        const s = this._run.step;
        if (kind === 0) s.stack.push(bytes);
        else if (kind === 1) s.rest = bytes;
        else s.conts.push(bytes);
      }
      stepEnd(cut) {
        const r = this._run;
        r.step.cut = !!cut;
        try {
          // false, and only false, stops: a hook such as s => a.push(s)
          // returns something else.
          return r.onStep(r.step) === false ? 1 : 0;
        } catch (e) {
          r.thrown ??= { e };
          return 2;
        }
      }
    };
  }

  run(state, program, options) {
    const m = this.m;
    if (!state._j) throw new Error('the state is closed');
    if (state._run) throw new Error('the state is running a program');
    const prog = bytesof(program, 'program');
    const o = settings(options);
    const j = state._j;
    // The values to start with, top first: pushed bottom first.
    m._zj_clearpush(j);
    for (let i = o.stack.length - 1; i >= 0; i--) {
      const st = this.withbytes(o.stack[i], (p, n) => m._zj_push(j, p, n));
      if (st !== Status.OK) {
        const msg = m.UTF8ToString(m._zj_message(j));
        m._zj_clearpush(j);
        throw new RangeError(`stack value ${i}: ${msg || 'not accepted'}`);
      }
    }
    state._run = { output: o.output, error: o.error, onStep: o.onStep, thrown: null, step: null };
    let status;
    try {
      status = this.withbytes(prog, (p, n) => m._zj_run(j, p, n, o.mode, o.level, o.keepStack ? 1 : 0, o.maxSteps, o.maxWork,
        o.maxOutput, o.timeout, o.output ? 1 : 0, o.error ? 1 : 0, o.onStep ? 1 : 0, state._stepText));
    } finally {
      const thrown = state._run.thrown;
      state._run = null;
      if (thrown) throw thrown.e;
    }
    if (status < 0) throw new RangeError('Out of memory');
    const bytes = (fd) => m.HEAPU8.slice(m._zj_out(j, fd), m._zj_out(j, fd) + m._zj_outlen(j, fd));
    const message = m.UTF8ToString(m._zj_message(j));
    const stack = [];
    for (let i = 0, n = m._zj_stacksize(j); i < n; i++) {
      const p = m._zj_stackvalue(j, i);
      stack.push(m.HEAPU8.slice(p, p + m._zj_stackvaluelen(j, i)));
    }
    const num = (x) => (x < 0 ? null : x);
    return {
      status, ok: status === Status.OK, exitStatus: status === Status.OK ? 0 : 1,
      stdout: o.output ? new Uint8Array(0) : bytes(1), stderr: o.error ? new Uint8Array(0) : bytes(2),
      message,
      error: status === Status.OK ? null : {
        kind: m._zj_error(j, 0), offset: num(m._zj_error(j, 1)), command: num(m._zj_error(j, 2)),
        built: m._zj_error(j, 3) !== 0, message,
      },
      stack,
      stats: { steps: m._zj_stats(j, 0), work: m._zj_stats(j, 1), outbytes: m._zj_stats(j, 2), peakmem: m._zj_stats(j, 3) },
      timedOut: m._zj_how(j) === 2,
    };
  }

  // Calls f(pointer, length) with a copy of bytes in the core's memory.
  withbytes(bytes, f) {
    const m = this.m;
    const p = m._malloc(Math.max(bytes.length, 1));
    if (!p) throw new RangeError('Out of memory');
    try {
      m.HEAPU8.set(bytes, p);
      return f(p, bytes.length);
    } finally {
      m._free(p);
    }
  }
}

/**
 * Loads the core (once) and resolves to the synchronous interface:
 * { run(program, options), State, version }.
 */
export function load() {
  loading ??= createCore().then((m) => {
    const core = new Core(m);
    return Object.freeze({
      version: core.version,
      State: core.State,
      run(program, options) {
        const s = new core.State();
        try {
          return s.run(program, options);
        } finally {
          s.close();
        }
      },
    });
  });
  return loading;
}

/** Runs a program on a state of its own; resolves to its result. */
export async function run(program, options) {
  return (await load()).run(program, options);
}

const isNode = typeof process === 'object' && process?.versions?.node !== undefined;

/**
 * Runs a program in a worker of its own (worker_threads in Node, a module
 * Worker in browsers), for code that is not trusted: the worker is ended
 * once `timeout` seconds (default 10) and a grace second have passed, even
 * if the program is stuck where the core's own time limit cannot stop it.
 * Callables (output, error, onStep) cannot cross to a worker.
 */
export async function runInWorker(program, options = {}) {
  for (const k of ['output', 'error', 'onStep']) {
    if (options?.[k] != null) throw new TypeError(`runInWorker takes no ${k} callable`);
  }
  const o = { ...options, timeout: options?.timeout ?? 10 };
  settings(o);  // the same checks, before a worker is started
  const prog = bytesof(program, 'program');
  const url = new URL('./worker.js', import.meta.url);
  let w, on, off;
  if (isNode) {
    const { Worker } = await import('node:worker_threads');
    w = new Worker(url);
    on = (f, g) => { w.on('message', f); w.on('error', g); };
    off = () => w.terminate();
  } else {
    w = new Worker(url, { type: 'module' });
    on = (f, g) => { w.onmessage = (e) => f(e.data); w.onerror = (e) => { e.preventDefault?.(); g(new Error(e.message)); }; };
    off = () => w.terminate();
  }
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      off();
      // Stopped from outside: nothing of the run came back.
      resolve({
        status: Status.INTERRUPTED, ok: false, exitStatus: 1, stdout: new Uint8Array(0), stderr: new Uint8Array(0),
        message: 'Interrupted', error: { kind: ErrorKind.INTERRUPT, offset: null, command: null, built: false, message: 'Interrupted' },
        stack: [], stats: { steps: 0, work: 0, outbytes: 0, peakmem: 0 }, timedOut: true,
      });
    }, o.timeout * 1000 + 1000);
    on((msg) => {
      clearTimeout(timer);
      off();
      if (msg.ok) resolve(msg.result);
      else reject(new Error(msg.error));
    }, (e) => {
      clearTimeout(timer);
      off();
      reject(e);
    });
    w.postMessage({ program: prog, options: o });
  });
}
