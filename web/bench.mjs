// Figures for the playground: the bytes a first visit transfers, the time
// from opening the page to the first result, and the WebAssembly build
// against the native executable on benchmark programs (median wall time of
// REPEAT runs each, the two run in turn). Needs "make build web" and
// "npm ci" in web/.
//
//   node web/bench.mjs PROG.ul...      (REPEAT=5 by default)
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { browser, serve, site, workerdriver, zorp } from './test/harness.mjs';

const repeat = Number(process.env.REPEAT || 5);
const median = (a) => { const s = [...a].sort((x, y) => x - y), m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };

const srv = await serve();
const br = await browser();

// A first visit: a fresh page, nothing cached (the server sends no-store).
{
  const page = await br.newPage();
  const before = srv.bytes();
  if (existsSync(join(site, 'index.html'))) {
    await page.goto(srv.url + 'index.html');
    const t = await page.evaluate(async () => {
      while (!(window.playground && window.playground.ready())) await new Promise((r) => setTimeout(r, 5));
      const ready = performance.now();
      await window.playground.run(new TextEncoder().encode('(Hello, world!)S'));
      return { ready, result: performance.now() };
    });
    console.log(`page: ${srv.bytes() - before} bytes transferred; ready ${t.ready.toFixed(0)} ms, first result ${t.result.toFixed(0)} ms after navigation start`);
  } else {
    await page.goto(srv.url + 'worker.js');
    await page.evaluate(workerdriver);
    const t = await page.evaluate(async () => {
      const t0 = performance.now();
      await window.zorpworker.start();
      const ready = performance.now() - t0;
      await window.zorpworker.run(btoa('(Hello, world!)S'));
      return { ready, result: performance.now() - t0 };
    });
    console.log(`worker only (no page in the site): ${srv.bytes() - before} bytes transferred; ready ${t.ready.toFixed(0)} ms, first result ${t.result.toFixed(0)} ms after creating the worker`);
  }
  await page.close();
}

// Speed: the worker in chromium against the native executable.
const page = await br.newPage();
await page.goto(srv.url + 'worker.js');
await page.evaluate(() => {
  let w, ready;
  window.bench = {
    start() {
      w = new Worker('worker.js');
      ready = new Promise((ok) => { w.onmessage = (e) => { if (e.data.type === 'ready') ok(); }; });
      return ready;
    },
    // Counts the output bytes and messages; resolves to the wall time from
    // posting the run to its 'done'.
    run(prog64) {
      const bytes = Uint8Array.from(atob(prog64), (c) => c.charCodeAt(0));
      return new Promise((ok) => {
        let out = 0, msgs = 0;
        const t0 = performance.now();
        w.onmessage = (e) => {
          const m = e.data;
          if (m.type === 'out' || m.type === 'err') { out += m.bytes.length; msgs++; }
          if (m.type === 'done') ok({ ms: performance.now() - t0, out, msgs, status: m.status });
        };
        w.postMessage({ type: 'run', program: bytes, mode: 'o', level: 0, steps: false, maxSteps: 0 });
      });
    },
  };
});
await page.evaluate(() => window.bench.start());
console.log('program     | native ms | wasm ms | wasm/native | output bytes | output messages');
for (const f of process.argv.slice(2)) {
  const prog = readFileSync(f), nat = [], web = [];
  const want = spawnSync(zorp, ['-o', f], { stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 30 });
  let info;
  for (let i = 0; i < repeat; i++) {
    // The native output goes to /dev/null; the worker's is counted by the page.
    const t0 = process.hrtime.bigint();
    spawnSync(zorp, ['-o', f], { stdio: 'ignore' });
    nat.push(Number(process.hrtime.bigint() - t0) / 1e6);
    info = await page.evaluate((p) => window.bench.run(p), prog.toString('base64'));
    web.push(info.ms);
    if (info.out !== want.stdout.length || info.status !== want.status) throw new Error(`${f}: the two builds differ`);
  }
  const a = median(nat), b = median(web);
  console.log(`${basename(f, '.ul').padEnd(11)} | ${a.toFixed(0).padStart(9)} | ${b.toFixed(0).padStart(7)} | ${(b / a).toFixed(2).padStart(11)} | ${String(info.out).padStart(12)} | ${info.msgs}`);
}
await br.close();
await srv.close();
