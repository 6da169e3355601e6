// Figures for the playground: the bytes a first visit transfers, the time
// from opening the page to the first result, the longest main-thread task
// in each case where the page must not freeze (against the target of 100
// ms; median and worst of TASKS runs, each in a fresh page), and the
// WebAssembly build against the native executable on benchmark programs
// (median wall time of REPEAT runs each, the two run in turn). Needs "make
// build web" and "npm ci" in web/.
//
//   node web/bench.mjs PROG.ul...      (REPEAT=5 and TASKS=5 by default;
//                                       TASKS=0 leaves out the long tasks)
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { browser, serve, site, workerdriver, zorp } from './test/harness.mjs';
import { enterandrun } from './test/pagesite.mjs';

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

// Long tasks: the page on the cases that once froze it. Each case runs in
// a fresh page and gives the longest task (the Long Tasks API) while it
// runs, and what else it measures.
const tasks = Number(process.env.TASKS ?? 5);
const TARGET = 100;
const longtasks = () => {
  window.longtasks = [];
  new PerformanceObserver((l) => { for (const e of l.getEntries()) window.longtasks.push(e.duration); }).observe({ type: 'longtask' });
};
const worst = (page) => page.evaluate(() => Math.max(0, ...window.longtasks));
// A program of 1.5 MB on one line, put in the editor as a whole.
const bigprogram = () => {
  let x = 1, s = '(';
  for (let i = 0; i < 1500000; i++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; x >>>= 0; s += String.fromCharCode(0x61 + (x >>> 8) % 20); }
  const e = document.getElementById('program');
  e.value = s + ')!';
  e.dispatchEvent(new Event('input'));
};
const printing = (prog) => async (page) => {
  await page.evaluate(longtasks);
  await enterandrun(page, prog);
  await page.waitForFunction(() => !window.playground.running() && !window.playground.painting(), null, { timeout: 120000 });
  return { task: await worst(page) };
};
const cases = [
  ['print 2^20 × \\x01', printing('(\x01)' + ':*'.repeat(20) + 'S')],
  ['print 2^20 × U+200B', printing('(\u200b)' + ':*'.repeat(20) + 'S')],
  ['print 2^19 × \\x07\\n', printing('(\x07\n)' + ':*'.repeat(19) + 'S')],
  ['record 10^6 steps', async (page) => {
    await page.fill('#program', '(:^):^');
    await page.fill('#limit', '120');
    await page.setChecked('#steps', true);
    await page.fill('#maxsteps', '1000000');
    await page.setChecked('#stopcap', true);
    await page.evaluate(longtasks);
    await page.click('#run');
    await page.waitForFunction(() => !window.playground.running(), null, { timeout: 180000 });
    const task = await worst(page), n = await page.evaluate(() => window.playground.steps());
    if (n !== 1000000) throw new Error(`${n} steps recorded, not 10^6`);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize, held = await page.evaluate(() => window.playground.stepbytes());
    return { task, memory: (heap + held) / 1e6 };
  }],
  ['type in 1.5 MB', async (page) => {
    await page.evaluate(bigprogram);
    let task = 0;
    for (const where of ['middle', 'end']) {
      await page.evaluate((where) => {
        const next = document.getElementById('partnext'), e = document.getElementById('program');
        const info = () => document.getElementById('partinfo').textContent.replace(/,/g, '').match(/\d+/g).map(Number);
        while (!document.getElementById('partbar').hidden && !next.disabled && (where === 'end' || info()[0] < info()[2] / 2)) next.click();
        e.focus();
        const at = where === 'end' ? e.value.length : e.value.length >> 1;
        e.setSelectionRange(at, at);
      }, where);
      await page.waitForTimeout(300);
      await page.evaluate(longtasks);
      for (const k of ['X', 'Y', 'Enter', 'Z', 'Backspace', 'Z', 'W']) await page.keyboard.press(k);
      // Past the pause after which a long program is saved.
      await page.waitForTimeout(1300);
      task = Math.max(task, await worst(page));
    }
    return { task };
  }],
  ['share 1.5 MB', async (page) => {
    await page.evaluate(bigprogram);
    await page.waitForTimeout(300);
    await page.evaluate(longtasks);
    await page.click('#share');
    await page.waitForFunction(() => !['', 'Making the link…'].includes(document.getElementById('sharemsg').textContent), null, { timeout: 60000 });
    await page.waitForTimeout(100);
    return { task: await worst(page) };
  }],
];
if (tasks > 0) {
  console.log(`case                   | longest task, median | worst   | target ${TARGET} ms | other (median)`);
  for (const [name, go] of cases) {
    const got = [];
    for (let i = 0; i < tasks; i++) {
      const page = await br.newPage();
      await page.goto(srv.url + 'index.html');
      await page.waitForFunction(() => window.playground && window.playground.ready(), null, { timeout: 20000 });
      const t0 = Date.now();
      const g = await go(page);
      got.push(Object.assign(g, { ms: Date.now() - t0 }));
      await page.close();
    }
    // The Long Tasks API tells only of tasks of 50 ms and more.
    const t = got.map((g) => g.task), w = Math.max(...t), ms = (v) => (v < 50 ? '<50' : v.toFixed(0)) + ' ms';
    let other = `the case took ${(median(got.map((g) => g.ms)) / 1000).toFixed(1)} s`;
    if (got[0].memory !== undefined) other += `; ${median(got.map((g) => g.memory)).toFixed(1)} MB of heap and step buffers`;
    console.log(`${name.padEnd(22)} | ${ms(median(t)).padStart(20)} | ${ms(w).padStart(7)} | ${(w <= TARGET ? 'met' : 'missed').padEnd(16)} | ${other}`);
  }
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
