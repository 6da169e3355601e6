// The npm package as its users get it: `npm pack` of build-web/npm, the
// tarball installed offline into an empty project, and `import ... from
// 'zorp'` there, in Node and in Debian's chromium (playwright-core from
// web/node_modules, never a downloaded browser). Its runs give the command
// line's bytes and status on the examples and on generated programs at
// every level.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { browser, native } from '../../web/test/harness.mjs';
import { programs } from './programs.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const npmdir = resolve(process.env.ZORP_NPM || join(root, 'build-web', 'npm'));
if (!existsSync(join(npmdir, 'zorp-core.js'))) throw new Error(`no package in ${npmdir}: run "make web" first`);

const LEVELS = [0, 1, 2, 3, 4, 5, 6, 7];
const examples = readdirSync(join(root, 'examples')).filter((f) => f.endsWith('.ul')).sort()
  .map((f) => ({ name: f, program: readFileSync(join(root, 'examples', f)) }));
const dec = new TextDecoder();
const b64 = (u8) => Buffer.from(u8).toString('base64');

let tmp, proj, packed, zorp;

before(() => {
  tmp = mkdtempSync(join(tmpdir(), 'zorp-npm-'));
  const p = spawnSync('npm', ['pack', '--json', '--pack-destination', tmp], { cwd: npmdir, encoding: 'utf8' });
  assert.equal(p.status, 0, p.stderr);
  packed = JSON.parse(p.stdout)[0];
  proj = join(tmp, 'project');
  mkdirSync(proj);
  writeFileSync(join(proj, 'package.json'), JSON.stringify({ name: 'a-user', private: true, type: 'module' }));
  const i = spawnSync('npm', ['install', join(tmp, packed.filename), '--offline', '--no-audit', '--no-fund'],
    { cwd: proj, encoding: 'utf8' });
  assert.equal(i.status, 0, i.stderr);
  // A module of the project, so that 'zorp' is resolved as the project's.
  writeFileSync(join(proj, 'use.mjs'), "export * from 'zorp';\n");
});

after(() => rmSync(tmp, { recursive: true, force: true }));

const load = async () => (zorp ??= await import(pathToFileURL(join(proj, 'use.mjs'))));

// The generated programs that end within a little work and write little
// at the most talkative level: the command line has no limits to stop the
// others.
async function bounded() {
  const z = await (await load()).load();
  return programs(27, 600).filter((p) => {
    const r = z.run(p, { level: 7, maxWork: 20000, maxOutput: 1 << 16 });
    return r.status !== 4 && r.stderr.length < 1 << 18;
  }).slice(0, 300);
}

describe('the tarball', () => {
  test('holds the package, with the version of zorp.h', () => {
    const v = /^#define ZORP_VERSION_STRING "([^"]+)"/m.exec(readFileSync(join(root, 'include', 'zorp.h'), 'utf8'))[1];
    assert.equal(packed.name, 'zorp');
    assert.equal(packed.version, v);
    assert.equal(packed.filename, `zorp-${v}.tgz`);
    assert.deepEqual(packed.files.map((f) => f.path).sort(),
      ['LICENSE', 'README.md', 'index.d.ts', 'index.js', 'package.json', 'worker.js', 'zorp-core.js']);
    const pkg = JSON.parse(readFileSync(join(proj, 'node_modules', 'zorp', 'package.json'), 'utf8'));
    assert.equal(pkg.license, 'MIT');
    assert.equal(pkg.type, 'module');
  });

  test('its declarations type-check a client', (t) => {
    if (spawnSync('tsc', ['--version']).status !== 0) return t.skip('no tsc (node-typescript)');
    writeFileSync(join(proj, 'client.ts'), `
import { run, runInWorker, load, Status, ErrorKind, type Result, type Step } from 'zorp';
const r: Result = await run('(a)S', { level: 3, mode: 'underlambda', stack: ['x', new Uint8Array(1)], maxSteps: 10,
  timeout: 1, output: (b: Uint8Array) => b.length, onStep: (s: Step) => s.stack.length > 3, keepStack: false });
const ok: boolean = r.ok && r.status === Status.OK && (r.error === null || r.error.kind === ErrorKind.UNKNOWN);
const z = await load();
const s = new z.State({ stepText: 64 });
const n: number = s.run(new Uint8Array([40, 41])).stdout.length + (await runInWorker('(a)S', { timeout: 2 })).stats.steps;
s.close();
export { ok, n };
`);
    writeFileSync(join(proj, 'tsconfig.json'), JSON.stringify({
      compilerOptions: { strict: true, noEmit: true, module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022', lib: ['es2022', 'dom'] },
      files: ['client.ts'],
    }));
    const c = spawnSync('tsc', ['-p', proj], { encoding: 'utf8' });
    assert.equal(c.status, 0, c.stdout + c.stderr);
  });
});

describe('in Node', () => {
  // program, options, stdout, stderr, status, message
  const cases = [
    ['(Hello, world!)S', {}, 'Hello, world!', '', 0, ''],
    ['(日本)S', { mode: 'underlambda' }, '日本', '', 0, ''],
    [new Uint8Array([40, 120, 41, 58, 42, 83]), {}, 'xx', '', 0, ''],
    ['(a)S:', {}, 'a', 'Error: Stack underflow in :\n', 1, 'Stack underflow in :'],
    ['(a', {}, '', 'Error: Expected ) at end of input\n', 1, 'Expected ) at end of input'],
    ['(a)x', {}, '', 'Attempt to execute unknown command 120\n', 1, 'Attempt to execute unknown command 120'],
    ['(a)(b)', { level: 1, keepStack: false }, '', 'Warning: Stack was not empty at program exit\n', 0, ''],
    ['(:^):^', { maxSteps: 1000 }, '', 'Error: Step limit reached\n', 4, 'Step limit reached'],
    ['(:^):^', { maxWork: 1000 }, '', 'Error: Work limit reached\n', 4, 'Work limit reached'],
    ['(:S:^):^', { maxOutput: 100 }, null, 'Error: Output limit reached\n', 4, 'Output limit reached'],
  ];
  for (const [program, options, out, err, status, message] of cases) {
    test(`run ${JSON.stringify(typeof program === 'string' ? program : [...program])} ${JSON.stringify(options)}`, async () => {
      const { run } = await load();
      const r = await run(program, options);
      if (out !== null) assert.equal(dec.decode(r.stdout), out);
      assert.equal(dec.decode(r.stderr), err);
      assert.deepEqual([r.status, r.message, r.ok, r.exitStatus], [status, message, status === 0, status === 0 ? 0 : 1]);
      assert.equal(r.error === null, r.ok);
      if (!r.ok) assert.equal(r.error.message, message);
    });
  }

  test('refuses options out of range', async () => {
    const { run } = await load();
    for (const o of [{ mode: 'o' }, { level: 8 }, { level: 1.5 }, { maxSteps: 0 }, { timeout: -1 }, { timeout: NaN }]) {
      await assert.rejects(run('(a)S', o), RangeError, JSON.stringify(o));
    }
    for (const [p, o] of [[42, {}], ['', { stack: 'ab' }], ['', { stack: [3] }], ['', { output: 1 }]]) {
      await assert.rejects(run(p, o), TypeError);
    }
  });

  test('callables: the streams in pieces, the steps', async () => {
    const { run } = await load();
    const out = [], err = [], steps = [];
    const r = await run('(a)S(b)S:', { output: (b) => out.push(dec.decode(b)), error: (b) => err.push(dec.decode(b)) });
    assert.deepEqual([out, err.join(''), r.stdout.length, r.stderr.length], [['a', 'b'], 'Error: Stack underflow in :\n', 0, 0]);
    await run('((a)S):*^(y)S', { onStep: (s) => steps.push(s) });
    assert.deepEqual(dec.decode(steps[0].rest), '((a)S):*^(y)S');
    assert.ok(steps.some((s) => dec.decode(s.rest) === '(a)S' && s.conts.map((c) => dec.decode(c)).join('|') === '(a)S|(y)S'));
    let n = 0;
    const stopped = await run('(:^):^', { onStep: () => ++n < 10, maxSteps: 1000 });
    assert.deepEqual([stopped.status, n], [5, 10]);
  });

  test('an exception from a callable comes out of run; the state goes on', async () => {
    const z = await (await load()).load();
    const s = new z.State();
    const boom = () => { throw new SyntaxError('from the callable'); };
    for (const [program, o] of [['(a)S(:^):^', { output: boom }], ['(a)S(:^):^', { error: boom, level: 3 }],
      ['(a)S(:^):^', { onStep: boom }], ['(a)Sx', { error: boom }]]) {
      assert.throws(() => s.run(program, { ...o, maxSteps: 1e6 }), { name: 'SyntaxError', message: 'from the callable' });
      const r = s.run('(b)S');
      assert.deepEqual([dec.decode(r.stdout), r.stderr.length, r.status], ['b', 0, 0]);
    }
    assert.throws(() => s.run('(a)!', { onStep: () => s.run('(a)S') }), /running/);
    // Another state runs from a callable, and the run it came from goes on.
    const inner = [];
    const r = s.run('(a)S(b)S', { output: (b) => inner.push(dec.decode(b) + dec.decode(z.run('(i)S').stdout)) });
    assert.deepEqual([inner, r.ok], [['ai', 'bi'], true]);
    s.close();
    assert.throws(() => s.run('(a)S'), /closed/);
  });

  test('once a callable has thrown, no callable is called again', async () => {
    const { run } = await load();
    const events = [];
    const err = () => { events.push('err'); throw new Error('once'); };
    await assert.rejects(run('(:S:^):^', { level: 3, error: err, output: () => events.push('out'), maxSteps: 1e6 }), /once/);
    assert.equal(events.filter((e) => e === 'err').length, 1);
    assert.deepEqual(events.slice(events.indexOf('err') + 1), []);
  });

  test('timeout stops a loop', async () => {
    const { run } = await load();
    for (const o of [{}, { onStep: () => {} }]) {
      const r = await run('(:^):^', { ...o, timeout: 0.05, maxSteps: 2e9 });
      assert.deepEqual([r.status, r.timedOut, r.message], [5, true, 'Interrupted']);
    }
    assert.equal((await run('(a)S', { timeout: 10 })).timedOut, false);
  });

  test('runInWorker: a result, and a loop ended by its time limit', async () => {
    const { runInWorker } = await load();
    const r = await runInWorker('(w)S', { level: 1 });
    assert.deepEqual([dec.decode(r.stdout), r.status], ['w', 0]);
    const l = await runInWorker('(:^):^', { timeout: 0.1 });
    assert.deepEqual([l.status, l.timedOut], [5, true]);
    await assert.rejects(runInWorker('(a)S', { output: () => {} }), TypeError);
  });

  test('the stack in and out', async () => {
    const { run } = await load();
    const r = await run('~', { stack: ['top', 'under'] });
    assert.deepEqual(r.stack.map((v) => dec.decode(v)), ['under', 'top']);
    assert.deepEqual((await run('*', { stack: r.stack })).stack.map((v) => dec.decode(v)), ['topunder']);
    await assert.rejects(run('S', { stack: ['('] }), RangeError);
  });

  for (const [p, kind, offset, command] of [['(a)x', 'UNKNOWN', 3, 120], ['(a)S!', 'UNDERFLOW', 4, 33],
    ['(a))', 'UNMATCHED', 3, null], [new Uint8Array([40, 0xff, 41]), 'UNDECODABLE', 1, null]]) {
    test(`the kind and place of a failure: ${kind}`, async () => {
      const { run, ErrorKind } = await load();
      const e = (await run(p)).error;
      assert.deepEqual([e.kind, e.offset, e.command], [ErrorKind[kind], offset, command]);
    });
  }

  test('the counts of a run', async () => {
    const { run } = await load();
    const st = (await run('(a)(b)!!')).stats;
    assert.ok(st.steps === 4 && st.work >= 4);
    assert.equal((await run('(abc)S')).stats.outbytes, 3);
  });

  test('the same bytes as the command line on the examples, at every level', async () => {
    const { run } = await load();
    assert.ok(examples.length >= 10);
    for (const { name, program } of examples) {
      for (const level of LEVELS) {
        const r = await run(program, { level, keepStack: false });
        const c = native(program, 'o', level);
        assert.deepEqual([b64(r.stdout), b64(r.stderr), r.exitStatus], [b64(c.out), b64(c.err), c.status], `${name} -d${level}`);
      }
    }
  });

  test('the same bytes as the command line on generated programs, at every level', async () => {
    const { run } = await load();
    const progs = await bounded();
    assert.equal(progs.length, 300);
    const oks = (await Promise.all(progs.map((p) => run(p)))).filter((r) => r.ok).length;
    assert.ok(oks > 50 && progs.length - oks > 50, `${oks} of ${progs.length} ran to their end`);
    for (const level of LEVELS) {
      const mode = level % 2 ? 'underlambda' : 'underload';
      for (const p of progs) {
        const r = await run(p, { level, mode, keepStack: false });
        const c = native(p, mode[6] === 'l' ? 'o' : 'a', level);
        assert.deepEqual([b64(r.stdout), b64(r.stderr), r.exitStatus], [b64(c.out), b64(c.err), c.status],
          `${JSON.stringify(dec.decode(p))} -d${level}`);
      }
    }
  });

  // README.md's section and the package's own README: the example runs as
  // printed, and prints what follows it.
  for (const [file, heading] of [[join(root, 'js', 'README.md'), ''], [join(root, 'README.md'), '## From JavaScript']]) {
    test(`the example of ${file.slice(root.length + 1)} runs as printed`, () => {
      let text = readFileSync(file, 'utf8');
      if (heading) {
        text = text.slice(text.indexOf(heading));
        const next = text.slice(heading.length).search(/^## /m);
        if (next >= 0) text = text.slice(0, heading.length + next);
      }
      const m = /^```js\n([\s\S]*?)^```\n[\s\S]*?^```text\n([\s\S]*?)^```$/m.exec(text);
      assert.ok(m, `no js example followed by its output in ${file}`);
      writeFileSync(join(proj, 'example.mjs'), m[1]);
      const r = spawnSync(process.execPath, [join(proj, 'example.mjs')], { encoding: 'utf8' });
      assert.equal(r.stderr, '');
      assert.equal(r.stdout, m[2]);
    });
  }
});

// The project's files over HTTP, with a page that imports 'zorp' through an
// import map, as a page without a bundler does.
function serve(dir) {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8' };
  const srv = createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (p.endsWith('/')) p += 'index.html';
    const f = normalize(join(dir, p));
    if (!f.startsWith(dir + sep) || !existsSync(f) || !statSync(f).isFile()) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': types[extname(f)] || 'application/octet-stream' }).end(readFileSync(f));
  });
  return new Promise((ok) => srv.listen(0, '127.0.0.1', () => ok({
    url: `http://127.0.0.1:${srv.address().port}/`, close: () => new Promise((c) => { srv.closeAllConnections(); srv.close(c); }),
  })));
}

describe('in Chromium', () => {
  let srv, ctx, page;
  before(async () => {
    writeFileSync(join(proj, 'index.html'), `<!doctype html><meta charset="utf-8"><title>zorp</title>
<script type="importmap">{"imports": {"zorp": "/node_modules/zorp/index.js"}}</script>
<script type="module">
import { run, runInWorker } from 'zorp';
const bytes = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
const b64 = (u8) => { let s = ''; for (const b of u8) s += String.fromCharCode(b); return btoa(s); };
const plain = (r) => ({ out: b64(r.stdout), err: b64(r.stderr), status: r.exitStatus, code: r.status, timedOut: r.timedOut });
window.runmany = async (jobs) => { const rs = []; for (const [p, o] of jobs) rs.push(plain(await run(bytes(p), o))); return rs; };
window.inworker = async (p, o) => plain(await runInWorker(p, o));
window.ready = true;
</script>`);
    srv = await serve(proj);
    ctx = await browser();
    page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(srv.url);
    await page.waitForFunction(() => window.ready === true, null, { timeout: 30000 }).catch(() => {
      throw new Error(`the page did not load the package: ${errors.join('; ')}`);
    });
  });
  after(async () => {
    await ctx?.close();
    await srv?.close();
  });

  test('the same bytes as the command line on the examples and generated programs, at every level', async () => {
    const jobs = [];
    for (const level of LEVELS) {
      for (const { program } of examples) jobs.push([program, 'underload', level]);
      for (const p of await bounded()) jobs.push([p, level % 2 ? 'underlambda' : 'underload', level]);
    }
    const got = await page.evaluate((js) => window.runmany(js),
      jobs.map(([p, mode, level]) => [b64(p), { mode, level, keepStack: false }]));
    jobs.forEach(([p, mode, level], i) => {
      const c = native(p, mode === 'underload' ? 'o' : 'a', level);
      assert.deepEqual([got[i].out, got[i].err, got[i].status], [b64(c.out), b64(c.err), c.status],
        `${JSON.stringify(dec.decode(p))} -d${level}`);
    });
  });

  test('runInWorker: a result, and a loop ended by its time limit', async () => {
    const r = await page.evaluate(() => window.inworker('(w)S', {}));
    assert.deepEqual([r.out, r.code], [b64(Buffer.from('w')), 0]);
    const l = await page.evaluate(() => window.inworker('(:^):^', { timeout: 0.1 }));
    assert.deepEqual([l.code, l.timedOut], [5, true]);
  });
});
