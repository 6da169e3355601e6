// What the page tests and the screenshot script share: the site to serve
// (the built one in build-web/site, or with ZORP_MOCK=1 the page's sources
// with the JavaScript mock worker, for working on the page without the
// WebAssembly build), a static server on 127.0.0.1, and Debian's chromium.
import { spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { cpSync, existsSync, mkdtempSync, readdirSync, readFileSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '..', '..');
export const mock = process.env.ZORP_MOCK === '1';

export function sitedir() {
  if (!mock) {
    const d = resolve(process.env.ZORP_SITE || join(root, 'build-web', 'site'));
    if (!existsSync(join(d, 'index.html')) || !existsSync(join(d, 'worker.js'))) {
      throw new Error(`no built site in ${d}: run "make web" first (or set ZORP_MOCK=1)`);
    }
    return d;
  }
  const d = mkdtempSync(join(tmpdir(), 'zorp-mock-site-'));
  // The page and its modules, then the mock in place of the worker.
  const own = readdirSync(join(root, 'web')).filter((f) => /\.(html|css|svg|js)$/.test(f));
  for (const f of own) cpSync(join(root, 'web', f), join(d, f));
  const embed = spawnSync('cmake', [`-DIN=${join(root, 'web', 'index.html')}`, `-DOUT=${join(d, 'embed.html')}`, '-P',
    join(root, 'web', 'embed.cmake')], { stdio: 'inherit' });
  if (embed.status !== 0) throw new Error('web/embed.cmake could not make embed.html');
  cpSync(join(here, 'mock-worker.js'), join(d, 'worker.js'));
  mkdirSync(join(d, 'examples'));
  const names = readdirSync(join(root, 'examples')).filter((f) => f.endsWith('.ul')).sort();
  for (const f of names) cpSync(join(root, 'examples', f), join(d, 'examples', f));
  cpSync(join(root, 'web', 'examples.json'), join(d, 'examples', 'index.json'));
  return d;
}

const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.json': 'application/json', '.wasm': 'application/wasm', '.png': 'image/png',
  '.svg': 'image/svg+xml', '.ul': 'application/octet-stream',
};

// The page's Content-Security-Policy, from its <meta> element. The server
// sends it as a header as well: a worker is under the policy of its own
// response, not the page's.
export function policy() {
  const m = /http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(readFileSync(join(root, 'web', 'index.html'), 'utf8'));
  if (!m) throw new Error('web/index.html has no Content-Security-Policy');
  return m[1];
}

// A static file server for dir on 127.0.0.1 and a free port; resolves to
// { url, close }.
export function serve(dir) {
  const csp = policy();
  const srv = createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (p.endsWith('/')) p += 'index.html';
    const f = normalize(join(dir, p));
    if (!f.startsWith(dir + sep) || !existsSync(f) || !statSync(f).isFile()) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': types[extname(f)] || 'application/octet-stream', 'Cache-Control': 'no-cache',
      'Content-Security-Policy': csp,
    });
    res.end(readFileSync(f));
  });
  return new Promise((ok) => srv.listen(0, '127.0.0.1', () => {
    ok({ url: `http://127.0.0.1:${srv.address().port}/`, close: () => new Promise((c) => srv.close(c)) });
  }));
}

// The system's chromium ($CHROMIUM, or chromium on PATH), never a
// downloaded one.
function chromiumpath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const d of (process.env.PATH || '').split(':')) {
    if (d && existsSync(join(d, 'chromium'))) return join(d, 'chromium');
  }
  throw new Error('no chromium on PATH (apt-get install chromium, or set CHROMIUM)');
}

export function browser() {
  return chromium.launch({
    executablePath: chromiumpath(),
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// Puts program p (a string) in the page's editor, as an edit would, and
// presses Run.
export function enterandrun(page, p) {
  return page.evaluate((p) => {
    const e = document.getElementById('program');
    e.value = p;
    e.dispatchEvent(new Event('input'));
    document.getElementById('run').click();
  }, p);
}
