// The page's own behaviour, driven in headless chromium like a person would:
// Stop and the time limit, deep output and the display cap, share links, the
// examples menu, escapes for what is not displayable, and the step view.
// The byte-for-byte comparison with the native executable is compare.test.mjs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, enterandrun, mock, serve, sitedir } from './pagesite.mjs';

let srv, br;
before(async () => {
  srv = await serve(sitedir());
  br = await browser();
});
after(async () => {
  await br?.close();
  await srv?.close();
});

async function open(hash = '') {
  const page = await br.newPage();
  page.on('pageerror', (e) => { console.error('page error:', e); process.exitCode = 1; });
  // Whatever the Content-Security-Policy refuses is kept for the test to see.
  await page.addInitScript(() => {
    window.violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await page.goto(srv.url + 'index.html' + hash);
  await page.waitForFunction(() => window.playground && window.playground.ready(), null, { timeout: 20000 });
  return page;
}

// Types the program (bytes only if the editor can hold them), picks the
// settings, runs, and waits for the end; resolves to what the page received.
async function run(page, program, { mode = 'o', level = '0', steps = false, max } = {}) {
  if (program !== undefined) await page.fill('#program', program);
  await page.selectOption('#mode', mode);
  await page.selectOption('#level', String(level));
  await page.setChecked('#steps', steps);
  if (max) await page.fill('#maxsteps', String(max));
  const n = await page.evaluate(() => window.playground.ended());
  await page.click('#run');
  await page.waitForFunction((n) => window.playground.ended() > n, n, { timeout: 60000 });
  return page.evaluate(() => {
    const r = window.playground.result();
    return { out: Array.from(r.out), err: Array.from(r.err), status: r.status };
  });
}

const bytes = (s) => Array.from(Buffer.from(s, 'utf8'));
const b64url = (b) => Buffer.from(b).toString('base64url');

describe('run and stop', () => {
  // The second program prints a byte at a time, for ever: its output must
  // not keep the page too busy to take the click.
  test('Stop ends «(:^):^» within a second and the page still answers', async () => {
    const page = await open();
    for (const prog of ['(:^):^', '(x)(:S:^):^']) {
      await page.fill('#program', prog);
      await page.click('#run');
      await page.waitForFunction(() => window.playground.running());
      await page.waitForTimeout(500);
      const t0 = Date.now();
      await page.click('#stop');
      await page.waitForFunction(() => !window.playground.running(), null, { timeout: 1000 });
      assert.ok(Date.now() - t0 < 1000, `${prog} stopped after ${Date.now() - t0} ms`);
      assert.match(await page.textContent('#status'), /^Stopped\./);
      await page.waitForFunction(() => window.playground.ready());
      // Chromium reports a terminated worker closed a second or two late.
      for (let i = 0; i < 100 && page.workers().length > 1; i++) await page.waitForTimeout(50);
      assert.equal(page.workers().length, 1, 'the stopped worker is gone');
    }
    const r = await run(page, '(ok)S');
    assert.deepEqual(r, { out: bytes('ok'), err: [], status: 0 });
    await page.close();
  });

  // The page must stay responsive however output arrives: no main-thread
  // task may run long while a pane fills its first MiB with short lines,
  // and Stop must act at once. Long tasks come from the Long Tasks API.
  // Before output went into blocks, one layout of the pane took 1.8 to 2.6
  // s and Stop waited behind it; now no task reaches 50 ms and Stop acts in
  // some 30 ms. The bounds are four and two times the targets (100 ms per
  // task, 200 ms for Stop) so that a loaded machine does not fail the case,
  // and still far below what the fault gives. Stop's delay is from the
  // input event's own time stamp to the end of its handler.
  for (const [prog, level] of [['((x)(\n)*S:^):^', 0], ['((x)S:^):^', 3]]) {
    test(`no long task and a prompt Stop while «${prog.replace('\n', '⏎')}» prints at level ${level}`, async () => {
      const page = await open();
      await page.evaluate(() => {
        window.longtasks = [];
        new PerformanceObserver((l) => { for (const e of l.getEntries()) window.longtasks.push(Math.round(e.duration)); })
          .observe({ type: 'longtask' });
        document.getElementById('stop').addEventListener('click', (e) => {
          window.stopdelay = performance.now() - e.timeStamp;
        });
      });
      await page.fill('#program', prog);
      await page.selectOption('#level', String(level));
      await page.click('#run');
      await page.waitForFunction(() => window.playground.running());
      // Until both panes hold their MiB, or 8 s.
      await page.waitForFunction(() => {
        const t = (id) => document.getElementById(id).textContent.length;
        return t('out') + t('err') >= (1 << 20) * 0.9;
      }, null, { timeout: 8000 }).catch(() => {});
      await page.waitForTimeout(500);
      await page.click('#stop');
      await page.waitForFunction(() => !window.playground.running(), null, { timeout: 2000 });
      const { longtasks, stopdelay } = await page.evaluate(() => ({ longtasks: window.longtasks, stopdelay: window.stopdelay }));
      const worst = Math.max(0, ...longtasks);
      console.log(`  ${JSON.stringify(prog)}: ${longtasks.length} tasks over 50 ms, the longest ${worst} ms; Stop took ${Math.round(stopdelay)} ms`);
      assert.ok(worst < 400, `a task of ${worst} ms`);
      assert.ok(stopdelay < 400, `Stop took ${stopdelay} ms`);
      await page.close();
    });
  }

  // Output that is all escapes is an element per character: a MiB of it
  // once took the page a task of 1 to 2.3 s. Painted a few milliseconds a
  // frame, no task reaches the target of 100 ms; the bound is four times
  // that, as above. The status gives the run's own time, as the worker
  // measured it, not the time the page took to show the output.
  const esc20 = [['\x01', '\\x01'], ['\u200b', '\\u{200B}']].map(([c, e]) => [`(${c})` + ':*'.repeat(20) + 'S', 1 << 20, e]);
  for (const [prog, n, shown] of [...esc20, ['(\x07\n)' + ':*'.repeat(19) + 'S', 1 << 19, '\\x07']]) {
    test(`no long task while ${n.toLocaleString('en')} × «${shown}» are shown, and the status gives the run's time`, async () => {
      const page = await br.newPage();
      await page.addInitScript(() => {
        window.longtasks = [];
        new PerformanceObserver((l) => { for (const e of l.getEntries()) window.longtasks.push(Math.round(e.duration)); })
          .observe({ type: 'longtask' });
        // The worker's own 'done' message, seen beside the page's.
        const W = window.Worker;
        window.Worker = class extends W {
          constructor(...a) {
            super(...a);
            this.addEventListener('message', (e) => { if (e.data.type === 'done') window.donems = e.data.ms; });
          }
        };
      });
      await page.goto(srv.url + 'index.html');
      await page.waitForFunction(() => window.playground && window.playground.ready(), null, { timeout: 20000 });
      await enterandrun(page, prog);
      await page.waitForFunction(() => !window.playground.running() && !window.playground.painting(), null, { timeout: 60000 });
      const got = await page.evaluate(() => ({
        longtasks: window.longtasks, ms: window.donems, status: document.getElementById('status').textContent,
        escs: document.querySelectorAll('#out .esc').length, last: document.querySelector('#out .esc:last-of-type')?.textContent,
      }));
      const worst = Math.max(0, ...got.longtasks);
      console.log(`  ${n} × ${shown}: ${got.longtasks.length} tasks over 50 ms, the longest ${worst} ms; ${got.status}`);
      // The pane shows the first MiB.
      assert.equal(got.escs, Math.min(n, Math.floor((1 << 20) / Buffer.byteLength(prog[1]))));
      assert.ok(worst < 400, `a task of ${worst} ms`);
      assert.equal(typeof got.ms, 'number');
      assert.match(got.status, new RegExp(`^Exit status 0 · ${Math.round(got.ms).toLocaleString('en')} ms$`));
      await page.close();
    });
  }

  test('the time limit ends a run with its own message; Ctrl+Enter runs', async () => {
    const page = await open();
    await page.fill('#limit', '0.5');
    await page.fill('#program', '(:^):^');
    await page.focus('#program');
    await page.keyboard.press('Control+Enter');
    await page.waitForFunction(() => window.playground.running());
    await page.waitForFunction(() => !window.playground.running(), null, { timeout: 3000 });
    assert.equal(await page.textContent('#status'), 'Stopped: the time limit of 0.5 s was reached.');
    // What a run printed before it fell silent is shown, however quickly
    // it printed it.
    await page.fill('#program', '(a)S(b)S(c)S(:^):^');
    await page.keyboard.press('Control+Enter');
    await page.waitForFunction(() => window.playground.running());
    await page.waitForFunction(() => !window.playground.running(), null, { timeout: 3000 });
    assert.equal(await page.textContent('#out'), 'abc');
    await page.fill('#program', '(x)S(y)');
    await page.keyboard.press('Control+Enter');
    await page.waitForFunction(() => !window.playground.running() && window.playground.result().status === 0);
    assert.equal(await page.textContent('#out'), 'x');
    await page.close();
  });
});

describe('output', () => {
  // One million with the WebAssembly core; the mock copies values, so it
  // nests less deep.
  const depth = mock ? 3000 : 1000000;

  // Runs a program too long to type, with an output of n bytes that want(i)
  // gives; returns what the page shows and offers for download.
  async function big(page, prog, n, want) {
    return page.evaluate(async ([prog, n, want]) => {
      const w = new Function('i', 'return ' + want);
      document.getElementById('program').value = prog;
      document.getElementById('program').dispatchEvent(new Event('input'));
      document.getElementById('run').click();
      while (!window.playground.result() || window.playground.running() || window.playground.painting()) {
        await new Promise((ok) => setTimeout(ok, 50));
      }
      const res = window.playground.result(), o = res.out;
      let good = o.length === n;
      for (let i = 0; good && i < o.length; i++) good = o[i] === w(i);
      const a = document.querySelector('#outtrunc a.download');
      let dl = null;
      if (a) {
        const got = new Uint8Array(await (await fetch(a.href)).arrayBuffer());
        dl = got.length === o.length && got.every((x, i) => x === o[i]);
      }
      const t = document.getElementById('outtrunc');
      return {
        good, status: res.status, err: res.err.length, dl,
        shown: document.getElementById('out').textContent.length, note: t.hidden ? null : t.textContent,
      };
    }, [prog, n, want]);
  }

  test(`a value nested ${depth.toLocaleString('en')} deep prints`, async () => {
    const page = await open();
    const r = await big(page, '()' + 'a'.repeat(depth) + 'S', 2 * depth, `i < ${depth} ? 40 : 41`);
    assert.deepEqual([r.status, r.err, r.good], [0, 0, true]);
    await page.close();
  });

  test('output past the display cap is counted, marked truncated and downloadable', async () => {
    const page = await open();
    const n = 2 ** 21;   // (xy) doubled 20 times
    const r = await big(page, '(xy)' + ':*'.repeat(20) + 'S', n, 'i % 2 ? 121 : 120');
    assert.deepEqual([r.status, r.err, r.good], [0, 0, true]);
    assert.equal(r.shown, 1 << 20);
    assert.equal(r.note, 'truncated: showing the first 1,048,576 bytes of 2,097,152 bytes; download all 2,097,152 bytes');
    assert.equal(r.dl, true, 'the download holds the exact bytes');
    await page.close();
  });

  test('what is not displayable text is shown as an escape, and the bytes are kept', async () => {
    // 0x7FFFFFFF (six bytes), 0x4000000 (six), 0x200000 (five), U+110000 (four,
    // past Unicode), a surrogate, a tab, a control character, é and a newline.
    const chars = [0x7fffffff, 0x4000000, 0x200000, 0x110000, 0xd800, 9, 1, 0xe9, 10];
    const utf = (c) => {
      if (c < 0x80) return [c];
      const k = c < 0x800 ? 1 : c < 0x10000 ? 2 : c < 0x200000 ? 3 : c < 0x4000000 ? 4 : 5;
      const r = [[0, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc][k] + Math.floor(c / 2 ** (6 * k))];
      for (let j = k - 1; j >= 0; j--) r.push(0x80 + (Math.floor(c / 2 ** (6 * j)) & 0x3f));
      return r;
    };
    const value = chars.flatMap(utf);
    const prog = [...bytes('('), ...value, ...bytes(')S')];
    const page = await open('#p=' + b64url(prog) + '&m=o&d=0&t=10');
    assert.equal(await page.isVisible('#rawnote'), true, 'the editor cannot hold these bytes as text');
    const r = await run(page);
    assert.deepEqual(r, { out: value, err: [], status: 0 });
    const shown = await page.$$eval('#out > *, #out', (els) => [
      els[0].textContent, Array.from(els[0].querySelectorAll('.esc'), (e) => e.textContent)]);
    assert.equal(shown[0], '\\u{7FFFFFFF}\\u{4000000}\\u{200000}\\u{110000}\\u{D800}\t\\x01é\n');
    assert.deepEqual(shown[1], ['\\u{7FFFFFFF}', '\\u{4000000}', '\\u{200000}', '\\u{110000}', '\\u{D800}', '\\x01']);
    await page.close();
  });
  test('a character split between two chunks shows as the whole character', async () => {
    const page = await open();
    const parts = await page.evaluate(() => {
      // é, U+1D11E, 0x7FFFFFFF, then a lead byte cut off by the end.
      const b = new Uint8Array([0x61, 0xc3, 0xa9, 0xf0, 0x9d, 0x84, 0x9e, 0xfd, 0xbf, 0xbf, 0xbf, 0xbf, 0xbf, 0xe2, 0x82]);
      const res = [], decode = window.playground.decode;
      for (let cut = 0; cut <= b.length; cut++) {
        const d = { pend: [] };
        let s = '';
        const put = (t, e) => { s += e ? `[${t}]` : t; };
        decode(d, b.subarray(0, cut), put, false);
        decode(d, b.subarray(cut), put, true);
        res.push(s);
      }
      return res;
    });
    for (const s of parts) assert.equal(s, 'aé\u{1D11E}[\\u{7FFFFFFF}][\\xE2][\\x82]');
    await page.close();
  });
});

describe('links and examples', () => {
  test('a share link round-trips the program and the settings', async () => {
    const page = await open();
    const prog = '(héllo 𝄞 wörld)S\n';
    await page.fill('#program', prog);
    await page.selectOption('#mode', 'a');
    await page.selectOption('#level', '3');
    await page.fill('#limit', '2.5');
    await page.setChecked('#steps', true);
    await page.fill('#maxsteps', '77');
    await page.click('#share');
    const link = await page.inputValue('#sharelink');
    assert.equal(new URL(link).hash.slice(1).split('&')[0], 'p=' + b64url(bytes(prog)));
    const again = await br.newPage();
    await again.goto(link);
    await again.waitForFunction(() => window.playground && window.playground.ready());
    assert.equal(await again.inputValue('#program'), prog);
    assert.equal(await again.inputValue('#mode'), 'a');
    assert.equal(await again.inputValue('#level'), '3');
    assert.equal(await again.inputValue('#limit'), '2.5');
    assert.equal(await again.isChecked('#steps'), true);
    assert.equal(await again.inputValue('#maxsteps'), '77');
    await page.close();
    await again.close();
    // Bytes the editor would change (it turns CR LF into LF) are kept as
    // loaded, run as they are, and go into the next link unchanged.
    const crlf = bytes('(a\r\nb)S');
    const third = await open('#p=' + b64url(crlf));
    assert.deepEqual(await third.evaluate(() => Array.from(window.playground.program())), crlf);
    assert.equal(await third.isVisible('#rawnote'), true);
    await third.click('#share');
    assert.equal(new URL(await third.inputValue('#sharelink')).hash, '#p=' + b64url(crlf) + '&m=o&d=0&t=10');
  });

  // Sharing a program of 1.5 MB: the link box lets go of the last link at
  // once (it is not this program's), and the work of making the new one
  // goes in short tasks (once one of 559 ms). The bound is four times the
  // target of 100 ms, as for the panes.
  test('sharing a long program clears the old link at once and holds up the page for no long task', async () => {
    const page = await open();
    await page.fill('#program', '(old)S');
    await page.click('#share');
    assert.notEqual(await page.inputValue('#sharelink'), '');
    const got = await page.evaluate(async () => {
      window.longtasks = [];
      new PerformanceObserver((l) => { for (const e of l.getEntries()) window.longtasks.push(Math.round(e.duration)); })
        .observe({ type: 'longtask' });
      let x = 1, s = '(';
      for (let i = 0; i < 1500000; i++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; x >>>= 0; s += String.fromCharCode(0x61 + (x >>> 8) % 20); }
      const e = document.getElementById('program');
      e.value = s + ')!';
      e.dispatchEvent(new Event('input'));
      await new Promise((ok) => setTimeout(ok, 300));
      window.longtasks = [];
      document.getElementById('share').click();
      const during = document.getElementById('sharelink').value;
      const msg = () => document.getElementById('sharemsg').textContent;
      while (msg() === 'Making the link…') await new Promise((ok) => setTimeout(ok, 20));
      await new Promise((ok) => setTimeout(ok, 100));
      return { during, longtasks: window.longtasks, link: location.href.length, msg: msg() };
    });
    const worst = Math.max(0, ...got.longtasks);
    console.log(`  sharing 1.5 MB: a link of ${got.link} characters; ${got.longtasks.length} tasks over 50 ms, the longest ${worst} ms`);
    assert.equal(got.during, '');
    assert.match(got.msg, /^(Copied to the clipboard\.|The link, of [\d,]+ characters, is in the address bar)/);
    assert.match(new URL(await page.evaluate(() => location.href)).hash, /^#z=/);
    assert.ok(worst < 400, `a task of ${worst} ms`);
    await page.close();
  });

  // Typing in a program of 1.5 MB, on one line: with all of it in the
  // textarea, the browser took 120 to 190 ms a key in the middle and up to
  // 700 ms for Enter, in its own layout of the text. A long program is
  // edited a part at a time, so the textarea holds no more than a part; the
  // program is still every byte, with the keys typed where they went, and
  // saving it after the pause in typing holds up the page no longer. The
  // bound on a task is four times the target of 100 ms, as above.
  test('typing in the middle and at the end of a 1.5 MB program holds up the page for no long task', async () => {
    const page = await open();
    const prog = await page.evaluate(() => {
      let x = 1, s = '(';
      for (let i = 0; i < 1500000; i++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; x >>>= 0; s += String.fromCharCode(0x61 + (x >>> 8) % 20); }
      const e = document.getElementById('program');
      e.value = s + ')!';
      e.dispatchEvent(new Event('input'));
      return s + ')!';
    });
    const parted = await page.isVisible('#partbar');
    const held = [];
    // Into the middle of the program, then to its end, as a person would:
    // the parts' buttons, a click in the text, Ctrl+End.
    for (const where of ['middle', 'end']) {
      if (parted) {
        for (let i = 0; i < 100 && !await page.isDisabled('#partnext'); i++) {
          const info = await page.textContent('#partinfo');
          const [from, , of] = info.replace(/,/g, '').match(/\d+/g).map(Number);
          if (where === 'middle' && from > of / 2) break;
          await page.click('#partnext');
        }
      }
      await page.focus('#program');
      await page.evaluate((where) => {
        const e = document.getElementById('program'), at = where === 'end' ? e.value.length : e.value.length >> 1;
        e.setSelectionRange(at, at);
      }, where);
      if (where === 'end') await page.keyboard.press('Control+End');
      await page.waitForTimeout(300);
      await page.evaluate(() => {
        window.longtasks = [];
        new PerformanceObserver((l) => { for (const e of l.getEntries()) window.longtasks.push(Math.round(e.duration)); })
          .observe({ type: 'longtask' });
      });
      for (const k of ['X', 'Y', 'Enter', 'Z', 'Backspace', 'Z', 'W']) await page.keyboard.press(k);
      // Past the pause after which a long program is saved.
      await page.waitForTimeout(1300);
      const got = await page.evaluate(() => ({ longtasks: window.longtasks, held: document.getElementById('program').value.length }));
      const worst = Math.max(0, ...got.longtasks);
      console.log(`  typing at the ${where} of 1.5 MB: ${got.held.toLocaleString('en')} characters in the textarea; ` +
        `${got.longtasks.length} tasks over 50 ms, the longest ${worst} ms`);
      assert.ok(worst < 400, `a task of ${worst} ms`);
      held.push(got.held);
    }
    assert.ok(Math.max(...held) <= 1 << 17, `the textarea holds ${Math.max(...held)} characters`);
    // Every byte, the keys where they were typed.
    const now = Buffer.from(await page.evaluate(() => Array.from(window.playground.program()))).toString('latin1');
    const mid = now.indexOf('XY\nZW');
    assert.ok(mid > prog.length * 0.4 && mid < prog.length * 0.6, `typed at ${mid} of ${prog.length}`);
    assert.equal(now, prog.slice(0, mid) + 'XY\nZW' + prog.slice(mid) + 'XY\nZW');
    await page.close();
  });

  // A link is someone else's text: whatever its program prints and whatever
  // its parameters hold is shown as text, and nothing in it runs. The page
  // and its worker work under the Content-Security-Policy, which refuses
  // inline script and style, with no violation.
  test('a link full of markup runs nothing and shows its text as text', async () => {
    const marks = ['<img src=x onerror="window.pwned=1">', '<script>window.pwned=2</script>', '<svg onload="window.pwned=3">'];
    const prog = marks.map((m) => `(${m})S`).join('');
    const q = new URLSearchParams({ p: b64url(bytes(prog)), m: marks[0], d: marks[1], t: marks[2], s: '<b onmouseover=alert(1)>' });
    const page = await open('#' + q.toString().replace(/\+/g, '%20'));
    assert.equal(await page.inputValue('#program'), prog);
    assert.deepEqual([await page.inputValue('#mode'), await page.inputValue('#level')], ['o', '0']);
    const r = await run(page);
    assert.deepEqual([r.status, Buffer.from(r.out).toString()], [0, marks.join('')]);
    await page.waitForFunction((t) => document.getElementById('out').textContent === t, marks.join(''));
    const got = await page.evaluate(() => ({
      pwned: window.pwned ?? null, violations: window.violations,
      elements: document.querySelectorAll('main img, main script, main svg, main b').length,
      policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
    }));
    assert.deepEqual([got.pwned, got.elements, got.violations], [null, 0, []]);
    for (const d of ["script-src 'self' 'wasm-unsafe-eval'", "object-src 'none'", "base-uri 'none'"]) assert.ok(got.policy.includes(d), d);
    // The favicon is there.
    const icon = await page.evaluate(async () => (await fetch(document.querySelector('link[rel=icon]').href)).status);
    assert.equal(icon, 200);
    await page.close();
  });

  test('the examples menu loads each example file byte for byte', async () => {
    const { readdirSync, readFileSync } = await import('node:fs');
    const { join } = await import('node:path');
    const { root } = await import('./pagesite.mjs');
    const files = readdirSync(join(root, 'examples')).filter((f) => f.endsWith('.ul')).sort();
    const page = await open();
    const opts = await page.$$eval('#example option', (os) => os.map((o) => o.value).filter((v) => v.endsWith('.ul')));
    assert.deepEqual(opts.sort(), files);
    for (const f of files) {
      await page.selectOption('#example', f);
      const want = readFileSync(join(root, 'examples', f));
      await page.waitForFunction((n) => document.getElementById('proginfo').textContent.startsWith(n), `${want.length.toLocaleString('en')} byte`);
      const got = await page.evaluate(() => Array.from(new TextEncoder().encode(document.getElementById('program').value)));
      assert.deepEqual(got, Array.from(want), f);
    }
    await page.close();
  });
});

// A tutorial's own page with the playground in an iframe (embed.html).
describe('embedded', () => {
  test('a page of its own embeds a program that runs, steps and opens in the playground, and keeps nothing', async () => {
    const ctx = await br.newContext();
    const page = await ctx.newPage();
    page.on('pageerror', (e) => { console.error('page error:', e); process.exitCode = 1; });
    const prog = '(Hi)(there)~S';
    await page.setContent(`<!DOCTYPE html><title>A tutorial</title><h1>Swap</h1>
      <iframe title="Try it" width="700" height="600" src="${srv.url}embed.html#p=${b64url(bytes(prog))}&m=o&d=0&t=10"></iframe>`);
    let frame = null;
    for (let i = 0; i < 200 && !frame; i++) {
      frame = page.frames().find((f) => /embed\.html/.test(f.url()));
      if (!frame) await page.waitForTimeout(50);
    }
    await frame.waitForFunction(() => window.playground && window.playground.ready(), null, { timeout: 20000 });
    assert.equal(await frame.inputValue('#program'), prog);
    for (const id of ['example', 'share', 'level']) assert.equal(await frame.isVisible('#' + id), false, id);
    await frame.setChecked('#steps', true);
    await frame.click('#run');
    await frame.waitForFunction(() => window.playground.ended() > 0);
    assert.equal(await frame.textContent('#out'), 'Hi');
    assert.equal(await frame.isVisible('#stepview'), true);
    assert.equal(await frame.textContent('#stepno'), 'Step 1 of 4');
    // axe-core finds nothing in the embedded page either.
    const { readFileSync } = await import('node:fs');
    const { createRequire } = await import('node:module');
    await frame.evaluate(readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8'));
    const v = await frame.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations.map((x) => x.id));
    assert.deepEqual(v, []);
    // The link to the full playground carries the program as it stands.
    await frame.fill('#program', '(edited)S');
    const href = await frame.getAttribute('#openfull', 'href');
    assert.equal(href, `${srv.url}index.html#p=${b64url(bytes('(edited)S'))}&m=o&d=0&t=10&s=5000`);
    // Nothing of the embedded program reaches the playground's own storage.
    const full = await ctx.newPage();
    await full.goto(srv.url + 'index.html');
    await full.waitForFunction(() => window.playground && window.playground.ready(), null, { timeout: 20000 });
    assert.equal(await full.inputValue('#program'), '(Hello, world!)S');
    await ctx.close();
  });

  // (as the site serves them: embed.html is made from index.html)
  test('embed.html has every element index.html has', async () => {
    const ids = async (f) => [...(await (await fetch(srv.url + f)).text()).matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]);
    const embed = new Set(await ids('embed.html'));
    const full = await ids('index.html');
    assert.ok(full.length > 50, `${full.length} ids in index.html`);
    assert.deepEqual(full.filter((id) => !embed.has(id)), []);
  });
});

describe('step view', () => {
  const stepdom = (page) => page.evaluate(() => ({
    no: document.getElementById('stepno').textContent,
    stack: Array.from(document.querySelectorAll('#stack .box code'), (c) => c.textContent),
    rest: document.getElementById('rest').textContent,
    conts: Array.from(document.querySelectorAll('#conts .box code'), (c) => c.textContent),
  }));

  test('shows the stack bottom first, the rest of the program, and moves by step', async () => {
    const page = await open();
    const r = await run(page, '(a)(bc)~', { steps: true });
    assert.equal(r.status, 0);
    assert.deepEqual(await stepdom(page), { no: 'Step 1 of 3', stack: [], rest: '(a)(bc)~', conts: [] });
    await page.click('#next');
    assert.deepEqual(await stepdom(page), { no: 'Step 2 of 3', stack: ['a'], rest: '(bc)~', conts: [] });
    await page.click('#next');
    assert.deepEqual(await stepdom(page), { no: 'Step 3 of 3', stack: ['a', 'bc'], rest: '~', conts: [] });
    // After the last step, the final state: what the swap left.
    await page.click('#next');
    assert.deepEqual(await stepdom(page), { no: 'The end, after step 3', stack: ['bc', 'a'], rest: 'nothing: the run is over', conts: [] });
    assert.equal(await page.isDisabled('#next'), true);
    // The disabled button leaves the focus in the step view, and the arrow
    // keys still move.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'slider');
    await page.keyboard.press('ArrowLeft');
    assert.equal((await stepdom(page)).no, 'Step 3 of 3');
    await page.fill('#slider', '2');
    assert.equal((await stepdom(page)).no, 'Step 2 of 3');
    // The top of the stack is drawn above the bottom.
    await page.click('#last');
    const [top, bottom] = await page.$$eval('#stack .box', (bs) => bs.map((b) => b.getBoundingClientRect().top));
    assert.ok(bottom < top, 'the last box (the top of the stack) is drawn higher');
    await page.close();
  });

  // A million steps, each a few bytes of text: once 372 MB of script heap,
  // an object and a buffer for each text. The bound: under 100 MB in all,
  // the heap after a collection and the buffers the steps are kept in.
  test('a million recorded steps take under 100 MB', { skip: mock && 'the mock worker sends a step as objects' }, async () => {
    const page = await open();
    await page.fill('#program', '(:^):^');
    await page.fill('#limit', '120');
    await page.setChecked('#steps', true);
    await page.fill('#maxsteps', '1000000');
    await page.setChecked('#stopcap', true);
    await page.click('#run');
    await page.waitForFunction(() => !window.playground.running(), null, { timeout: 120000 });
    assert.equal(await page.evaluate(() => window.playground.steps()), 1000000);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize, held = await page.evaluate(() => window.playground.stepbytes());
    console.log(`  10^6 steps: ${(heap / 1e6).toFixed(1)} MB of heap, ${(held / 1e6).toFixed(1)} MB in buffers`);
    assert.ok(heap + held < 100e6, `${((heap + held) / 1e6).toFixed(1)} MB`);
    // The last step is there, and drawn.
    await page.click('#last');
    assert.match(await page.textContent('#stepno'), /^Step 1,000,000 of 1,000,000/);
    await page.close();
  });

  test('shows waiting continuations, marks the step that failed, and states the cap', async () => {
    const page = await open();
    // The "^" runs a value still held by the stack, so what follows it waits
    // as a continuation; the last "!" fails.
    let r = await run(page, '(a)(S):^!(b)S!', { steps: true });
    assert.equal(r.status, 1);
    const n = await page.evaluate(() => window.playground.steps());
    let seen = null;
    for (let i = 1; i <= n && !seen; i++) {
      await page.fill('#slider', String(i));
      const s = await stepdom(page);
      if (s.rest === 'S' && s.conts.length) seen = s;
    }
    assert.deepEqual(seen && { stack: seen.stack, conts: seen.conts }, { stack: ['a', 'S'], conts: ['!(b)S!'] });
    await page.click('#last');
    assert.match((await stepdom(page)).no, new RegExp(`^Step ${n} of ${n} \\(error here\\)$`));
    assert.match(await page.textContent('#rest'), /failed on this step/);
    await page.click('#prev');
    assert.doesNotMatch((await stepdom(page)).no, /error/);

    await page.fill('#limit', '1');
    r = await run(page, '(:^):^', { steps: true, max: 50 });
    assert.equal(r.status, null, 'stopped by the time limit');
    assert.equal(await page.evaluate(() => window.playground.steps()), 50);
    await page.fill('#limit', '10');
    r = await run(page, '(x)!'.repeat(30), { steps: true, max: 20 });
    assert.equal(r.status, 0);
    assert.equal(await page.evaluate(() => window.playground.steps()), 20);
    assert.match(await page.textContent('#stepnote'), /^Only the first 20 of \d+ steps are recorded \(the cap\)/);

    // A tall stack: its top 200 values are drawn, and the rest counted.
    r = await run(page, Array.from({ length: 250 }, (_, i) => `(${i + 1})`).join(''), { steps: true, max: 5000 });
    await page.click('#last');
    await page.click('#prev');
    const tall = await page.$$eval('#stack .box code', (cs) => cs.map((c) => c.textContent));
    assert.deepEqual([tall.length, tall[0], tall[199]], [200, '50', '249']);
    assert.equal(await page.textContent('#stack .more'), '… 49 more values below');
    await page.close();
  });
});
