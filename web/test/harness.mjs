// What the browser tests share: the built site, a static file server on
// 127.0.0.1, Debian's chromium driven by playwright-core (never a
// downloaded browser), and the native executable to compare with.
import { spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { policy } from './pagesite.mjs';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const site = resolve(process.env.ZORP_SITE || join(root, 'build-web', 'site'));
export const zorp = resolve(process.env.ZORP_BIN || join(root, 'build', 'zorp'));

for (const [what, path, make] of [['site', join(site, 'zorp', 'zorp-core.js'), 'make web'], ['executable', zorp, 'make build']]) {
  if (!existsSync(path)) throw new Error(`no ${what} at ${path}: run "${make}" first`);
}

const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.json': 'application/json', '.wasm': 'application/wasm',
  '.png': 'image/png', '.svg': 'image/svg+xml',
};

// Serves dir on 127.0.0.1 at a free port; resolves to {url, close, bytes},
// where bytes() is what has been sent so far.
export function serve(dir = site) {
  let sent = 0;
  const csp = policy();
  const srv = createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    if (p.endsWith('/')) p += 'index.html';
    const f = normalize(join(dir, p));
    if (!f.startsWith(dir + sep) || !existsSync(f) || !statSync(f).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    const body = readFileSync(f);
    sent += body.length;
    res.writeHead(200, {
      'Content-Type': types[extname(f)] || 'application/octet-stream', 'Cache-Control': 'no-store',
      'Content-Security-Policy': csp,
    });
    res.end(body);
  });
  return new Promise((ok) => srv.listen(0, '127.0.0.1', () => ok({
    url: `http://127.0.0.1:${srv.address().port}/`,
    bytes: () => sent,
    close: () => new Promise((c) => { srv.closeAllConnections(); srv.close(c); }),
  })));
}

// The system's chromium: $CHROMIUM, or chromium on PATH.
export function chromiumpath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const d of (process.env.PATH || '').split(':')) {
    for (const n of ['chromium', 'chromium-browser']) if (d && existsSync(join(d, n))) return join(d, n);
  }
  throw new Error('no chromium on PATH (apt-get install chromium, or set CHROMIUM)');
}

// Headless chromium with a fresh profile that is removed on close; talks to
// nothing but the test server.
export async function browser() {
  const profile = mkdtempSync(join(tmpdir(), 'zorp-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumpath(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-dev-shm-usage'],
  });
  const close = ctx.close.bind(ctx);
  ctx.close = async () => { await close(); rmSync(profile, { recursive: true, force: true }); };
  return ctx;
}

// The native executable on the same program: {out, err, status} as Buffers
// and a number.
export function native(program, mode = 'o', level = 0) {
  const r = spawnSync(zorp, [`-${mode}`, `-d${level}`], { input: program, maxBuffer: 1 << 30 });
  if (r.error) throw r.error;
  return { out: r.stdout, err: r.stderr, status: r.status };
}

// Installed in a page of the site: runs programs (given as base64) in
// worker.js and gathers every message of each run. Each run resolves to {out, err (base64),
// done (the 'done' message), steps (all recorded steps, texts as base64),
// chunks (the number of output messages)}.
export function workerdriver() {
  const b64 = (u8) => {
    let s = '';
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const cat = (parts) => {
    const n = parts.reduce((a, p) => a + p.length, 0), r = new Uint8Array(n);
    let o = 0;
    for (const p of parts) { r.set(p, o); o += p.length; }
    return r;
  };
  // A packed batch of steps (see worker.js) as step objects.
  const unpack = (m) => {
    const r = [];
    let t = 0, o = 0;
    const text = () => { const v = m.bytes.subarray(o, o + m.lens[t]); o += m.lens[t++]; return v; };
    for (let k = 0; k < m.count; k++) {
      const s = { n: m.meta[5 * k], o: m.meta[5 * k + 1], cut: m.meta[5 * k + 2] === 1, stack: [], rest: null, conts: [] };
      // An entry that holds the value of a lower one has its text there.
      for (let x = 0; x < m.meta[5 * k + 3]; x++) { const sh = m.same[t], v = text(); s.stack.push(sh >= 0 ? s.stack[sh] : v); }
      s.rest = text();
      for (let x = 0; x < m.meta[5 * k + 4]; x++) s.conts.push(text());
      r.push(s);
    }
    return r;
  };
  let w = null, ready = null, readies = 0;
  window.zorpworker = {
    start() {
      w = new Worker('worker.js');
      ready = new Promise((ok) => {
        w.onmessage = (e) => { if (e.data.type === 'ready') { readies++; ok(); } };
      });
      return ready;
    },
    readies: () => readies,
    terminate() { w.terminate(); w = null; },
    async run(prog64, mode = 'o', level = 0, steps = false, maxSteps = 0) {
      const bytes = Uint8Array.from(atob(prog64), (c) => c.charCodeAt(0));
      if (!w) await this.start();
      await ready;
      return new Promise((ok) => {
        const out = [], err = [], recorded = [];
        let chunks = 0;
        w.onmessage = (e) => {
          const m = e.data;
          if (m.type === 'out') { out.push(m.bytes); chunks++; }
          else if (m.type === 'err') { err.push(m.bytes); chunks++; }
          else if (m.type === 'steps') recorded.push(...unpack(m));
          else if (m.type === 'ready') readies++;
          else if (m.type === 'done') {
            ok({
              out: b64(cat(out)), err: b64(cat(err)), done: m, chunks,
              steps: recorded.map((s) => ({ n: s.n, stack: s.stack.map(b64), rest: b64(s.rest), conts: s.conts.map(b64), cut: !!s.cut })),
            });
          }
        };
        w.postMessage({ type: 'run', program: bytes, mode, level, steps, maxSteps });
      });
    },
  };
}
