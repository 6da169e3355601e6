// A stand-in for worker.js while developing the page without the WebAssembly
// build: a small Underload evaluator in JavaScript that speaks the same
// message protocol. It knows debug level 0 only and is never shipped.
'use strict';

function decode(b) {
  const cps = [];
  for (let i = 0; i < b.length;) {
    const c0 = b[i++];
    if (c0 < 0x80) { cps.push(c0); continue; }
    const k = c0 >= 0xfe ? -1 : c0 >= 0xfc ? 5 : c0 >= 0xf8 ? 4 : c0 >= 0xf0 ? 3 : c0 >= 0xe0 ? 2 : c0 >= 0xc0 ? 1 : -1;
    if (k < 0) throw new Error('UTF-8 input contains invalid first byte in character');
    let c = c0 & (0x3f >> k);
    for (let j = 0; j < k; j++) {
      if (i >= b.length || (b[i] & 0xc0) !== 0x80) throw new Error('UTF-8 input contains invalid subsequent byte in character');
      c = c * 64 + (b[i++] & 0x3f);
    }
    if (c < [0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000][k]) throw new Error('UTF-8 character has a non-shortest representation');
    cps.push(c);
  }
  return cps;
}

function encode(cps) {
  const out = [];
  for (const c of cps) {
    if (c < 0x80) { out.push(c); continue; }
    const k = c < 0x800 ? 1 : c < 0x10000 ? 2 : c < 0x200000 ? 3 : c < 0x4000000 ? 4 : 5;
    const lead = [0, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc][k];
    out.push(lead + Math.floor(c / 2 ** (6 * k)));
    for (let j = k - 1; j >= 0; j--) out.push(0x80 + (Math.floor(c / 2 ** (6 * j)) & 0x3f));
  }
  return new Uint8Array(out);
}

function close(p, i) {   // index of the ")" matching the "(" at i
  for (let d = 0; i < p.length; i++) {
    if (p[i] === 40) d++;
    else if (p[i] === 41 && --d === 0) return i;
  }
  return -1;
}

const OUT_MS = 20;

function run(m) {
  const err = (s) => postMessage({ type: 'err', bytes: encode(Array.from(s, (ch) => ch.codePointAt(0))) });
  let out = [], outn = 0, n = 0, batch = [], outt = 0;
  const t0 = performance.now();
  const flush = () => {
    if (out.length) { postMessage({ type: 'out', bytes: encode(out) }); out = []; }
    outt = performance.now();
    if (batch.length) { postMessage({ type: 'steps', steps: batch }); batch = []; }
  };
  const done = (status, error) => {
    flush();
    if (error) err('Error: ' + error + '\n');
    postMessage({ type: 'done', status, steps: n, stepsCapped: m.steps && n > m.maxSteps, message: error ? 'Error: ' + error : null, error: null, ms: performance.now() - t0 });
  };
  let p;
  try { p = decode(m.program); } catch (e) { return done(1, e.message); }
  let d = 0;
  for (const c of p) {
    if (c === 40) d++;
    else if (c === 41 && --d < 0) return done(1, 'Unmatched )');
  }
  if (d) return done(1, 'Expected ) at end of input');
  const stack = [], conts = [];
  let ip = 0;
  for (;;) {
    while (ip >= p.length) {
      if (!conts.length) return done(0);
      p = conts.pop(); ip = 0;
    }
    n++;
    // As worker.js does: output that has waited OUT_MS is handed on, so
    // that what a run printed before it fell silent is shown when it is
    // stopped.
    if (out.length && (n & 1023) === 0 && performance.now() - outt >= OUT_MS) flush();
    if (m.steps && n <= m.maxSteps) {
      batch.push({ n, stack: stack.map(encode), rest: encode(p.slice(ip)), conts: conts.slice().reverse().map(encode), o: outn });
      if (batch.length >= 100 || n === m.maxSteps) flush();
    }
    const c = p[ip];
    const pop = () => {
      if (!stack.length) throw new Error('Stack underflow in ' + String.fromCodePoint(c));
      return stack.pop();
    };
    try {
      switch (c) {
        case 40: { const e = close(p, ip); stack.push(p.slice(ip + 1, e)); ip = e + 1; continue; }
        case 33: pop(); break;
        case 58: { const v = pop(); stack.push(v, v); break; }
        case 126: { const x = pop(), y = pop(); stack.push(x, y); break; }
        case 97: stack.push([40, ...pop(), 41]); break;
        case 42: { const b = pop(), a = pop(); stack.push(a.concat(b)); break; }
        case 83: {
          const v = pop();
          for (const x of v) out.push(x);
          outn += v.length;
          if (out.length > 65536) flush();
          break;
        }
        case 94: {
          const v = pop();
          if (ip + 1 < p.length) conts.push(p.slice(ip + 1));
          p = v; ip = 0;
          continue;
        }
        default:
          flush();
          err(`Attempt to execute unknown command ${c}\n`);
          postMessage({ type: 'done', status: 1, steps: n, stepsCapped: m.steps && n > m.maxSteps, message: `Attempt to execute unknown command ${c}`, error: null, ms: performance.now() - t0 });
          return;
      }
    } catch (e) { return done(1, e.message); }
    ip++;
  }
}

if (typeof importScripts === 'function') {   // in a worker, not when node loads the file
  onmessage = (e) => { if (e.data.type === 'run') run(e.data); };
  postMessage({ type: 'ready' });
}
