// The interpreter in a Web Worker, so that a program that never ends never
// holds up the page: the page ends it with terminate(). Messages:
//   in:  {type: 'run', program: Uint8Array, mode: 'o'|'a', level: 0..7,
//         steps: boolean, maxSteps: number}
//   out: {type: 'ready'} once, then per run {type: 'out'|'err', bytes},
//        {type: 'steps', count, meta, lens, bytes}: a batch of recorded steps,
//        packed (see `pack` below; o is the bytes of standard output
//        written before the step)
//        and last {type: 'done', status, steps, stepsCapped, message, error, ms}
//        (message: the last line of standard error of a failed run; error:
//        the library's account of the failure, {kind, offset, command,
//        built} as in zorp_Error, or null; ms: the time the run took in the
//        worker, recording included).
// Output bytes are passed on exactly as the core wrote them. Chunks are
// gathered for at most OUT_MS (the core's tick comes back to the worker as
// it works, printing or not), so what a stopped run printed is with the
// page.
// The interpreter is the npm package's core (zorp/zorp-core.js, an ES
// module holding its wasm), imported into this classic worker; the worker
// drives it through the entry points the package keeps for the playground
// (web_run and the calls after it in js/glue.cpp), which record steps.
'use strict';

let zorp = null;     // the module, once loaded
let waiting = [];    // runs asked for before that
let errtail = null;  // the end of this run's standard error, for `message`

// Recorded steps go in batches, at least every BATCH_MS while steps are
// being recorded, and all of them before 'done'. A batch is packed: for
// each step five numbers in meta (n, o, cut, how many stack values, how
// many continuations), the lengths of its texts in lens (the stack bottom
// first, the rest of the program, the continuations next first), and the
// texts one after another in bytes; in same, for each text, the index
// from the bottom of a lower stack entry that holds the same value (its
// text is sent there only), else -1. An object and a buffer for each text
// took hundreds of bytes a step on the page; packed, a step takes what its
// texts hold and 56 bytes more.
const BATCH = 4096, BATCH_MS = 50, BATCH_BYTES = 1 << 20;
let pack = null, lastpost = 0, cap = 0, outn = 0, stepn = 0;

function newpack() {
  return { count: 0, meta: new Float64Array(5 * BATCH), lens: new Uint32Array(4 * BATCH), same: new Int32Array(4 * BATCH), nlens: 0,
    bytes: new Uint8Array(1 << 16), used: 0 };
}

const OUT_BYTES = 1 << 16, OUT_MS = 20;
let pend = { out: [], err: [], n: 0, t: 0 };

function joined(chunks) {
  if (chunks.length === 1) return chunks[0];
  let n = 0;
  for (const c of chunks) n += c.length;
  const r = new Uint8Array(n);
  n = 0;
  for (const c of chunks) { r.set(c, n); n += c.length; }
  return r;
}

function flushout() {
  for (const type of ['out', 'err']) {
    if (!pend[type].length) continue;
    const bytes = joined(pend[type]);
    postMessage({ type, bytes }, [bytes.buffer]);
    pend[type] = [];
  }
  pend.n = 0;
  pend.t = performance.now();
}

function flushsteps() {
  if (pack && pack.count) {
    const p = pack, m = { type: 'steps', count: p.count, meta: p.meta.slice(0, 5 * p.count),
      lens: p.lens.slice(0, p.nlens), same: p.same.slice(0, p.nlens), bytes: p.bytes.slice(0, p.used) };
    postMessage(m, [m.meta.buffer, m.lens.buffer, m.same.buffer, m.bytes.buffer]);
  }
  pack = newpack();
  lastpost = performance.now();
}

const hooks = {
  zorpChunk(fd, bytes) {
    if (fd === 2) {
      const t = new Uint8Array(errtail.length + bytes.length);
      t.set(errtail);
      t.set(bytes, errtail.length);
      errtail = t.length > 4096 ? t.slice(t.length - 4096) : t;
    }
    // A program that prints a byte at a time flushes a byte at a time:
    // small chunks are gathered and posted every OUT_MS at most, or the
    // page would spend all its time taking messages.
    if (fd === 1) outn += bytes.length;
    const q = fd === 2 ? pend.err : pend.out;
    q.push(bytes);
    pend.n += bytes.length;
    if (pend.n >= OUT_BYTES || performance.now() - pend.t >= OUT_MS) flushout();
  },
  zorpStep(n) {
    const m = pack.meta, k = 5 * pack.count;
    m[k] = stepn = n; m[k + 1] = outn; m[k + 2] = 0; m[k + 3] = 0; m[k + 4] = 0;
  },
  // bytes: a view of the module's heap, copied here.
  zorpStepText(kind, bytes, cut, same) {
    const p = pack, k = 5 * p.count;
    if (p.used + bytes.length > p.bytes.length) {
      const b = new Uint8Array(Math.max(2 * p.bytes.length, p.used + bytes.length));
      b.set(p.bytes.subarray(0, p.used));
      p.bytes = b;
    }
    if (p.nlens === p.lens.length) {
      const l = new Uint32Array(2 * p.lens.length), s = new Int32Array(2 * p.lens.length);
      l.set(p.lens);
      s.set(p.same);
      p.lens = l;
      p.same = s;
    }
    p.same[p.nlens] = same;
    p.bytes.set(bytes, p.used);
    p.used += bytes.length;
    p.lens[p.nlens++] = bytes.length;
    if (kind === 0) p.meta[k + 3]++;
    else if (kind === 2) p.meta[k + 4]++;
    if (cut) p.meta[k + 2] = 1;
  },
  zorpEndStep() {
    pack.count++;
    // After the last step the cap allows no hook runs again: send it now,
    // or a run that never ends would never show its steps.
    const last = stepn >= cap;
    // The output before the last step goes first, so the page has it when
    // it ends a run at the cap.
    if (last) flushout();
    if (last || pack.count >= BATCH || pack.used >= BATCH_BYTES || performance.now() - lastpost >= BATCH_MS) flushsteps();
  },
  // Recording has stopped before the cap (its byte budget is spent).
  zorpStopped() { flushsteps(); },
  // The core is at work: hand on what has waited long enough.
  zorpTick() {
    const now = performance.now();
    if (pend.n && now - pend.t >= OUT_MS) flushout();
    if (pack && pack.count && now - lastpost >= BATCH_MS) flushsteps();
  },
};

// A module that cannot be loaded is reported as an error of the worker.
function load() {
  return import('./zorp/zorp-core.js').then((core) => core.default(Object.assign({}, hooks))).then((m) => { zorp = m; },
    (e) => { setTimeout(() => { throw e; }); return new Promise(() => {}); });
}

// The last line of standard error: the message of a failed run.
function lastline() {
  let end = errtail.length;
  if (end && errtail[end - 1] === 10) end--;
  let start = end;
  while (start > 0 && errtail[start - 1] !== 10) start--;
  return start < end ? new TextDecoder().decode(errtail.subarray(start, end)) : null;
}

function run(m) {
  const prog = m.program instanceof Uint8Array ? m.program : new Uint8Array(m.program || []);
  const level = Math.max(0, Math.min(7, m.level | 0));
  const max = Math.max(0, Math.floor(Number(m.maxSteps) || 0));
  cap = max;
  errtail = new Uint8Array(0);
  outn = 0;
  pend = { out: [], err: [], n: 0, t: performance.now() };
  pack = newpack();
  lastpost = performance.now();
  let status, message = null, error = null, t0 = performance.now();
  const p = zorp._malloc(prog.length || 1);
  try {
    zorp.HEAPU8.set(prog, p);
    t0 = performance.now();
    status = zorp._web_run(p, prog.length, m.mode === 'a' ? 2 : 1, level, m.steps ? 1 : 0, max);
    if (status < 0) message = 'The interpreter could not set up its streams';
    else if (status !== 0) {
      message = lastline();
      const q = zorp._malloc(32);
      if (q && zorp._web_error(q) === 0) {
        const f = new Float64Array(zorp.HEAPU8.buffer, q, 4);
        error = { kind: f[0], command: f[1], built: f[2] === 1, offset: f[3] };
      }
      if (q) zorp._free(q);
    }
  } catch (e) {
    // A trap inside the module leaves it unusable: the next run loads a
    // fresh one.
    status = 1;
    message = 'The interpreter failed: ' + (e && e.message ? e.message : String(e));
    zorp = null;
  }
  if (zorp) zorp._free(p);
  const ms = performance.now() - t0;
  flushout();
  flushsteps();
  const steps = zorp ? zorp._web_steps() : 0;
  const capped = zorp ? !!zorp._web_capped() : false;
  postMessage({ type: 'done', status, steps: m.steps ? steps : 0, stepsCapped: m.steps ? capped : false, message, error, ms });
}

function next() {
  while (waiting.length) {
    if (!zorp) {
      load().then(next);
      return;
    }
    run(waiting.shift());
  }
}

onmessage = (e) => {
  if (!e.data || e.data.type !== 'run') return;
  waiting.push(e.data);
  if (zorp) next();
};

load().then(() => {
  postMessage({ type: 'ready' });
  next();
});
