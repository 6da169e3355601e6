// The WebAssembly build in headless chromium against the native executable:
// for every example and a table of tricky cases, the same bytes on standard
// output and standard error and the same status, received through the
// worker's messages and, where the built site has the page, through the
// page itself. Then the worker's own protocol: steps, caps, reuse.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { browser, native, root, serve, site, workerdriver } from './harness.mjs';

const u8 = (s) => Buffer.from(s, 'latin1');  // test programs are written byte by byte
const x = (n, s) => s.repeat(n);

// [name, program bytes, mode, levels]
const cases = [];
for (const f of readdirSync(join(root, 'examples')).filter((f) => f.endsWith('.ul')).sort()) {
  cases.push([`example ${f}`, readFileSync(join(root, 'examples', f)), 'o', [0, 3, 6, 7]]);
}
const table = [
  ['hello', '(Hello, world!)S', [0, 1, 3, 6, 7]],
  ['trailing newline', '(Hello)S\n', [0, 3, 7]],
  ['unknown command', '(x)(y)S b', [0, 3, 6, 7]],
  ['empty program', '', [0, 3, 6]],
  ['values left', '(left)(on)', [0, 1, 2, 3, 6, 7]],
  ['Unmatched )', '(x))S', [0, 3]],
  ['Expected )', '((x)S', [0, 3]],
  ['invalid first byte', '(ok)S(\xff)', [0, 3]],
  ['lone continuation byte', '(\x80)', [0]],
  ['invalid subsequent byte', '(ok)S(\xc3x)', [0, 3]],
  ['truncated at the end', '(ok)S\xe2\x82', [0]],
  ['non-shortest form', '(\xc0\x80)', [0]],
  ...['!', ':', '~', 'a', 'S', '*', '^'].map((c) => [`underflow in ${c}`, `(p)S${c}${c}`, [0, 3, 7]]),
  ['multi-byte characters', '(\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80)S', [0, 3, 6]],
  ['5- and 6-byte characters', '(\xf8\x88\x80\x80\x80\xfb\xbf\xbf\xbf\xbf\xfc\x84\x80\x80\x80\x80\xfd\xbf\xbf\xbf\xbf\xbf)S', [0, 3, 6, 7]],
  ['above U+10FFFF in a trace', '(\xf4\x90\x80\x80)(\xf7\xbf\xbf\xbf)*:S^', [3, 7]],
  ['shared joins', '((a)(b)*)(c)*:(d)~*^S:SS', [0, 3, 5, 6, 7]],
  ['lazy cats and continuations', '(x)(:*:S( )S):::***^!', [3, 6, 7]],
  ['quine', '(:aSS):aSS', [3, 7]],
  ['output over many chunks', '(x)' + x(20, ':*') + 'S', [0]],
  ['a value nested a million deep', '()' + x(1000000, 'a') + 'S', [0]],
  ['a quote nested deep', x(100000, '(') + x(100000, ')') + 'S', [0]],
];
for (const [name, prog, levels] of table) cases.push([name, u8(prog), 'o', levels]);
cases.push(['Underlambda mode', u8('(x)(y)~SS'), 'a', [0, 3]]);

let srv, br, page, haspage;
before(async () => {
  srv = await serve();
  br = await browser();
  page = await br.newPage();
  haspage = existsSync(join(site, 'index.html'));
  // Any document at the top of the site will do: the worker loads relative
  // to it.
  await page.goto(srv.url + 'worker.js');
  await page.evaluate(workerdriver);
});
after(async () => {
  await br?.close();
  await srv?.close();
});

const viaworker = (prog, mode, level, steps = false, max = 0) =>
  page.evaluate(([p, m, l, s, n]) => window.zorpworker.run(p, m, l, s, n), [prog.toString('base64'), mode, level, steps, max]);

function same(got, want, what) {
  // Compared as base64 first: a failure then names the case, not a million bytes.
  assert.equal(got.status, want.status, `${what}: status`);
  assert.ok(got.err.equals(want.err), `${what}: standard error differs:\n got ${JSON.stringify(got.err.toString('latin1').slice(0, 300))}\nwant ${JSON.stringify(want.err.toString('latin1').slice(0, 300))}`);
  assert.ok(got.out.equals(want.out), `${what}: standard output differs (${got.out.length} bytes, want ${want.out.length}):\n got ${JSON.stringify(got.out.toString('latin1').slice(0, 300))}\nwant ${JSON.stringify(want.out.toString('latin1').slice(0, 300))}`);
}

describe('same bytes as the native executable, through the worker', () => {
  for (const [name, prog, mode, levels] of cases) {
    test(name, async () => {
      for (const level of levels) {
        const r = await viaworker(prog, mode, level);
        same({ out: Buffer.from(r.out, 'base64'), err: Buffer.from(r.err, 'base64'), status: r.done.status },
          native(prog, mode, level), `level ${level}`);
      }
    });
  }
});

describe('same bytes as the native executable, through the page', () => {
  let pg;
  before(async () => {
    if (!haspage) return;
    pg = await br.newPage();
    await pg.goto(srv.url + 'index.html');
    await pg.waitForFunction(() => window.playground && window.playground.ready(), null, { timeout: 30000 });
  });
  for (const [name, prog, mode, levels] of cases) {
    test(name, { skip: !existsSync(join(site, 'index.html')) && 'the site has no page (index.html) yet' }, async () => {
      for (const level of levels) {
        const r = await pg.evaluate(async ([p, m, l]) => {
          const res = await window.playground.run(Uint8Array.from(atob(p), (c) => c.charCodeAt(0)), m, l);
          const b64 = (u) => { let s = ''; for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000)); return btoa(s); };
          return { out: b64(res.out), err: b64(res.err), status: res.status };
        }, [prog.toString('base64'), mode, level]);
        same({ out: Buffer.from(r.out, 'base64'), err: Buffer.from(r.err, 'base64'), status: r.status },
          native(prog, mode, level), `level ${level}`);
      }
    });
  }
});

describe('the worker', () => {
  const text = (b) => Buffer.from(b, 'base64').toString('latin1');

  test('records each step: the stack bottom first, the rest, the continuations', async () => {
    const r = await viaworker(u8('(a)(b)~S(c)(d)*^'), 'o', 0, true, 100);
    const got = r.steps.map((s) => [s.n, s.stack.map(text), text(s.rest), s.conts.map(text)]);
    assert.deepEqual(got.slice(0, 5), [
      [1, [], '(a)(b)~S(c)(d)*^', []],
      [2, ['a'], '(b)~S(c)(d)*^', []],
      [3, ['a', 'b'], '~S(c)(d)*^', []],
      [4, ['b', 'a'], 'S(c)(d)*^', []],
      [5, ['b'], '(c)(d)*^', []],
    ]);
    // The joined value runs in the place of the "^", and its "c" is no command.
    assert.deepEqual(got.at(-1), [r.done.steps, ['b'], 'cd', []]);
    assert.equal(r.done.status, 1);
    assert.equal(r.done.message, 'Attempt to execute unknown command 99');
    assert.equal(r.done.stepsCapped, false);
    // The rest of the program waits as a continuation while a value that
    // is also on the stack runs.
    const c = await viaworker(u8('((x)S):^(y)S!'), 'o', 0, true, 100);
    assert.deepEqual(c.steps.map((s) => [s.stack.map(text), text(s.rest), s.conts.map(text)]).slice(3, 7), [
      [['(x)S'], '(x)S(y)S!', []],
      [['(x)S'], '(x)S', ['(y)S!']],
      [['(x)S', 'x'], 'S', ['(y)S!']],
      [['(x)S'], '(y)S!', []],
    ]);
    assert.equal(c.done.status, 0);
    assert.equal(c.done.message, null);
  });

  // Each recorded step holds what the native level-3 trace line shows: the
  // stack as {value} from the bottom, then everything still to run, which is
  // the rest of the running list and then the waiting continuations. The
  // trace only checks the record here; the page never reads a trace.
  test('the steps, continuations included, say what the native trace says', async () => {
    for (const prog of ['(a)(S):^!(b)S!', '(x)(:*:S( )S):::***^!', '((x)S):^(y)S!',
      '((a)(b)*)(c)*:(d)~*^S:SS']) {
      const r = await viaworker(u8(prog), 'o', 0, true, 1000);
      const lines = native(u8(prog), 'o', 3).err.toString('latin1').split('\n').filter((l) => l.startsWith('\t'));
      const got = r.steps.map((s) => '\t' + s.stack.map((v) => `{${text(v)}} `).join('') + text(s.rest) + s.conts.map(text).join(''));
      assert.deepEqual(got, lines.slice(0, got.length), prog);
      assert.equal(got.length, lines.length, prog);
      assert.ok(r.steps.some((s) => s.conts.length), `${prog} has a step with a continuation`);
    }
  });

  test('stops recording at the cap and counts the steps run', async () => {
    const r = await viaworker(u8('()' + x(50, 'a') + '!'), 'o', 0, true, 10);
    assert.equal(r.steps.length, 10);
    assert.deepEqual(r.steps.map((s) => s.n), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    assert.equal(r.done.steps, 52);
    assert.equal(r.done.stepsCapped, true);
    const all = await viaworker(u8('()' + x(50, 'a') + '!'), 'o', 0, true, 52);
    assert.equal(all.steps.length, 52);
    assert.equal(all.done.stepsCapped, false);
  });

  test('a run that never ends still delivers the steps up to the cap', async () => {
    const got = await page.evaluate(() => new Promise((ok) => {
      const w = new Worker('worker.js');
      let n = 0;
      const end = () => { w.terminate(); ok(n); };
      const timer = setTimeout(end, 10000);
      w.onmessage = (e) => {
        const m = e.data;
        if (m.type === 'ready') {
          w.postMessage({ type: 'run', program: new TextEncoder().encode('(:^):^'), mode: 'o', level: 0, steps: true, maxSteps: 10 });
        } else if (m.type === 'steps') {
          n += m.count;
          if (n >= 10) { clearTimeout(timer); setTimeout(end, 200); }
        }
      };
    }));
    assert.equal(got, 10);
  });

  test('a value whose text doubles every step is recorded cut, quickly', async () => {
    const t0 = Date.now();
    const r = await viaworker(u8('(x)' + x(40, ':*') + '!'), 'o', 0, true, 1000);
    assert.ok(Date.now() - t0 < 20000);
    assert.equal(r.done.status, 0);
    assert.equal(r.steps.length, 82);
    const last = r.steps.at(-1).stack.map(text);  // before the "!": 2^40 x's
    assert.equal(last.length, 1);
    assert.equal(last[0], x(65536, 'x'));
    assert.equal(r.steps.at(-1).cut, true);
    assert.equal(r.steps[5].cut, false);
  });

  test('recording steps changes no output byte', async () => {
    for (const [prog, level] of [['(x)(:*:S( )S):::***^!', 0], ['(x)(:*:S( )S):::***^!', 6], ['(a)S(b)(c)~', 3], ['(:aSS):aSS', 7]]) {
      const a = await viaworker(u8(prog), 'o', level, true, 1000), b = await viaworker(u8(prog), 'o', level);
      assert.deepEqual([a.out, a.err, a.done.status], [b.out, b.err, b.done.status], `${prog} at level ${level}`);
    }
  });

  // 16 million quotes (256 MiB of elements) built and released per run:
  // a worker that kept its element blocks from run to run would pass the
  // 4 GB that WebAssembly can address within 20 runs.
  test('gives its memory back between runs', async () => {
    const p = await br.newPage();
    await p.goto(srv.url + 'worker.js');
    await p.evaluate(workerdriver);
    const prog = Buffer.from('(x)(a)' + x(24, ':*') + '^!(done)S', 'latin1').toString('base64');
    const outs = await p.evaluate(async (q) => {
      const res = [];
      for (let i = 0; i < 20; i++) {
        const r = await window.zorpworker.run(q);
        res.push(atob(r.out) + ' ' + r.done.status);
      }
      return res;
    }, prog);
    assert.deepEqual(outs, Array(20).fill('done 0'));
    await p.close();
  });

  test('says ready once and serves run after run, failed ones too', async () => {
    const p = await br.newPage();
    await p.goto(srv.url + 'worker.js');
    await p.evaluate(workerdriver);
    const b64 = (s) => Buffer.from(s, 'latin1').toString('base64');
    const runs = await p.evaluate(async (progs) => {
      const res = [];
      for (const q of progs) res.push(await window.zorpworker.run(q));
      return { res, readies: window.zorpworker.readies() };
    }, ['((x)S', '(one)S', '(\xff', '(two)S'].map(b64));
    assert.equal(runs.readies, 1);
    assert.deepEqual(runs.res.map((r) => [text(r.out), r.done.status, r.done.message]), [
      ['', 1, 'Error: Expected ) at end of input'], ['one', 0, null],
      ['', 1, 'Error: UTF-8 input contains invalid first byte in character'], ['two', 0, null]]);
    await p.close();
  });
});
