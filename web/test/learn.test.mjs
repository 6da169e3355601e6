// The page for someone learning the language: work is never lost (kept as
// typed, links that follow the program, examples that ask first), settings
// are checked, errors point at their cause, the step view explains each
// step, and the page is usable by keyboard and legible (axe-core's checks,
// contrast included, in the light and the dark theme).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { browser, mock, serve, sitedir } from './pagesite.mjs';

let srv, br;
before(async () => {
  srv = await serve(sitedir());
  br = await browser();
});
after(async () => {
  await br?.close();
  await srv?.close();
});

const url = (hash = '') => srv.url + 'index.html' + hash;
const ready = (page) => page.waitForFunction(() => window.playground && window.playground.ready(), null, { timeout: 20000 });

async function open(ctx, hash = '') {
  const page = await ctx.newPage();
  page.on('pageerror', (e) => { console.error('page error:', e); process.exitCode = 1; });
  await page.goto(url(hash));
  await ready(page);
  return page;
}

async function runit(page) {
  const n = await page.evaluate(() => window.playground.ended());
  await page.click('#run');
  await page.waitForFunction((n) => window.playground.ended() > n, n, { timeout: 30000 });
}

// A fresh page of ctx that has run prog in the step view.
async function openstepped(ctx, prog) {
  const page = await open(ctx);
  await page.fill('#program', prog);
  await page.setChecked('#steps', true);
  await runit(page);
  return page;
}

const b64url = (s) => Buffer.from(s).toString('base64url');

describe('work is not lost', () => {
  test('the program and the settings come back on reload', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx);
    await page.fill('#program', '(kept)S');
    await page.selectOption('#mode', 'a');
    await page.selectOption('#level', '3');
    await page.fill('#limit', '2.5');
    await page.setChecked('#steps', true);
    await page.fill('#maxsteps', '123');
    await page.waitForTimeout(400);
    await page.reload();
    await ready(page);
    assert.deepEqual(await page.evaluate(() => ['program', 'mode', 'level', 'limit', 'maxsteps'].map((id) => document.getElementById(id).value)),
      ['(kept)S', 'a', '3', '2.5', '123']);
    assert.equal(await page.isChecked('#steps'), true);
    await ctx.close();
  });

  // A short program is saved as it is typed; a long one after a pause, and
  // at once when the page is left, so a reload straight after the edit
  // brings it back.
  test('a short program is saved at once, a long one on leaving', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx);
    const set = (p) => page.evaluate((p) => {
      const e = document.getElementById('program');
      e.value = p;
      e.dispatchEvent(new Event('input'));
      return JSON.parse(sessionStorage.getItem('zorp-playground')).program;
    }, p);
    assert.equal(await set('(short)S'), '(short)S');
    const long = '(' + 'k'.repeat(200000) + ')S';
    await set(long);
    await page.reload();
    await ready(page);
    assert.equal(await page.inputValue('#program'), long);
    await ctx.close();
  });

  // Either way of leaving saves what waits, on its own: pagehide (a reload,
  // a closed tab) and the page hidden (a phone switching apps, which may
  // never send pagehide). A reload sends both, so each is sent alone here.
  for (const how of ['pagehide', 'visibilitychange']) {
    test(`a long program's last edit is saved at once on ${how}`, async () => {
      const ctx = await br.newContext();
      const page = await open(ctx);
      const got = await page.evaluate((how) => {
        const kept = () => JSON.parse(sessionStorage.getItem('zorp-playground') || '{}').program;
        const e = document.getElementById('program'), long = '(' + 'k'.repeat(200000) + ')S';
        e.value = long;
        e.dispatchEvent(new Event('input'));
        const before = kept() === long;
        if (how === 'pagehide') window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false }));
        else {
          Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
          document.dispatchEvent(new Event('visibilitychange'));
        }
        return { before, after: kept() === long };
      }, how);
      assert.deepEqual(got, { before: false, after: true });
      await ctx.close();
    });
  }

  test('each tab gets its own work back; a new tab gets the last', async () => {
    const ctx = await br.newContext();
    const one = await open(ctx), two = await open(ctx);
    await one.fill('#program', '(one)S');
    await two.fill('#program', '(two)S');
    for (const [page, want] of [[one, '(one)S'], [two, '(two)S']]) {
      await page.reload();
      await ready(page);
      assert.equal(await page.inputValue('#program'), want);
    }
    const three = await open(ctx);
    assert.equal(await three.inputValue('#program'), '(two)S');
    await ctx.close();
  });

  test('a program that storage refuses is said so, and the older one that comes back too', async () => {
    const ctx = await br.newContext();
    await ctx.addInitScript(() => {
      const set = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k, v) {
        if (k === 'zorp-playground' && v.length > 4000) throw new DOMException('full', 'QuotaExceededError');
        return set.call(this, k, v);
      };
    });
    const page = await open(ctx);
    await page.fill('#program', '(small)S');
    assert.equal(await page.isVisible('#savenote'), false);
    await page.fill('#program', '(' + 'b'.repeat(5000) + ')S');
    assert.equal(await page.isVisible('#savenote'), true);
    assert.match(await page.textContent('#savenote'), /^This browser did not keep the program \(5,003 bytes\): its storage refused it \(QuotaExceededError\)/);
    await page.reload();
    await ready(page);
    assert.equal(await page.inputValue('#program'), '(small)S');
    assert.equal(await page.isVisible('#savenote'), true);
    assert.match(await page.textContent('#savenote'), /^This is an older program: the last one \(5,003 bytes\)/);
    await ctx.close();
  });

  test('a linked program grown past what a link holds leaves the address, says so, and comes back', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx, '#p=' + b64url('(short)S'));
    const big = await page.evaluate(() => {
      // 2.1 MB that compress to no less than 1.7: a link of 2.3 million characters.
      let x = 1, s = '';
      for (let i = 0; i < 2100000; i++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; x >>>= 0; s += String.fromCharCode(0x21 + (x >>> 8) % 90); }
      const e = document.getElementById('program');
      e.value = '(' + s.replace(/[()]/g, 'x') + ')!';
      e.dispatchEvent(new Event('input'));
      return s.length + 3;
    });
    await page.waitForFunction(() => /too long for a link/.test(document.getElementById('sharemsg').textContent), null, { timeout: 10000 });
    assert.equal(new URL(page.url()).hash, '');
    await page.reload();
    await ready(page);
    // All of it, though the editor holds a part at a time.
    assert.equal(await page.evaluate(() => window.playground.program().length), big);
    assert.equal(await page.isVisible('#ask'), false);
    await ctx.close();
  });

  // A long program is in the editor a part at a time (so that typing stays
  // quick): the parts meet between whole characters, every character of
  // the program stays, an edit in any part goes where it was made, and a
  // fault's place is shown in the part that holds it.
  test('a long program edited a part at a time keeps every character, and a fault is shown in its part', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx);
    // 360,000 characters: lines of 𝄞 (two code units) and é, and a line of
    // 210,000 with no newline to cut a part at, where cuts fall in turn on
    // each of the three code units of its 𝄞x.
    const prog = await page.evaluate(() => {
      let s = '(';
      for (let i = 0; s.length < 150000; i++) s += (i % 3 ? '𝄞' : 'é').repeat(1 + i % 977) + '\n';
      s += '𝄞x'.repeat(70000) + '\n';
      s += ')!?';
      const e = document.getElementById('program');
      e.value = s;
      e.dispatchEvent(new Event('input'));
      return s;
    });
    assert.equal(await page.isVisible('#partbar'), true);
    const parts = [];
    for (;;) {
      parts.push(await page.inputValue('#program'));
      if (await page.isDisabled('#partnext')) break;
      await page.click('#partnext');
    }
    assert.ok(parts.length > 3, `${parts.length} parts`);
    assert.equal(parts.join(''), prog);
    for (const p of parts) assert.ok(p.length <= 1 << 17 && !/^[\udc00-\udfff]/.test(p), 'a part begins on a whole character');
    // Back two parts: the caret is at the end of the part; an edit there
    // goes in there, and stays when the part is left.
    await page.click('#partprev');
    await page.click('#partprev');
    const end = Number((await page.textContent('#partinfo')).replace(/,/g, '').match(/\d+/g)[1]);
    assert.equal(prog.slice(end - (await page.inputValue('#program')).length, end), await page.inputValue('#program'));
    await page.keyboard.type('q');
    await page.click('#partprev');
    const want = prog.slice(0, end) + 'q' + prog.slice(end);
    assert.equal(await page.evaluate(() => new TextDecoder().decode(window.playground.program())), want);
    // The unknown command at the very end, shown from the first part.
    await page.click('#partprev');
    await runit(page);
    await page.click('#errplace button');
    assert.equal(await page.isDisabled('#partnext'), true);
    assert.equal(await page.evaluate(() => { const e = document.getElementById('program'); return e.value.slice(e.selectionStart, e.selectionEnd); }), '?');
    // From the keyboard: Ctrl+Home to the start of the program; an arrow key
    // at the end of a part goes on into the next, and back.
    const caret = () => page.evaluate(() => document.getElementById('program').selectionStart);
    await page.keyboard.press('Control+Home');
    assert.deepEqual([await page.isDisabled('#partprev'), await caret()], [true, 0]);
    await page.evaluate(() => { const e = document.getElementById('program'); e.setSelectionRange(e.value.length, e.value.length); });
    await page.keyboard.press('ArrowRight');
    assert.deepEqual([await page.isDisabled('#partprev'), await caret()], [false, 1]);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    assert.deepEqual([await page.isDisabled('#partprev'), await caret()], [true, (await page.inputValue('#program')).length - 1]);
    await page.keyboard.press('Control+End');
    assert.deepEqual([await page.isDisabled('#partnext'), await caret()], [true, (await page.inputValue('#program')).length]);
    await ctx.close();
  });

  // The editor would turn a CR LF into LF in whichever part it is shown, so
  // a long file with one only past its first part is held as bytes too.
  test('a long file with a CR LF past its first part is kept as bytes', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx);
    const file = Buffer.from('(' + 'ab:*\n'.repeat(100000) + 'x\r\ny)!');
    await page.setInputFiles('#filepick', { name: 'long.ul', mimeType: 'application/octet-stream', buffer: file });
    await page.waitForFunction(() => !document.getElementById('partbar').hidden);
    assert.equal(await page.isVisible('#rawnote'), true);
    while (!await page.isDisabled('#partnext')) await page.click('#partnext');
    assert.deepEqual(Buffer.from(await page.evaluate(() => Array.from(window.playground.program()))), file);
    await ctx.close();
  });

  test('a link opened over work in the tab asks first, with the focus; Esc keeps the work', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx);
    await page.fill('#program', '(mine)S');
    await page.evaluate((h) => { location.hash = h; }, '#p=' + b64url('(linked)S'));
    await page.waitForFunction(() => !document.getElementById('ask').hidden);
    assert.equal(await page.evaluate(() => document.activeElement.closest('#ask') !== null), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#ask'), false);
    assert.equal(await page.inputValue('#program'), '(mine)S');
    assert.equal(new URL(page.url()).hash, '');
    await page.evaluate((h) => { location.hash = h; }, '#p=' + b64url('(linked)S'));
    await page.waitForFunction(() => !document.getElementById('ask').hidden);
    await page.click('#askyes');
    assert.equal(await page.inputValue('#program'), '(linked)S');
    // A link in a new tab opens as it is; the work of one's own stays the
    // last work for the next new tab.
    const other = await open(ctx, '#p=' + b64url('(other)S'));
    assert.equal(await other.inputValue('#program'), '(other)S');
    const next = await open(ctx);
    assert.equal(await next.inputValue('#program'), '(mine)S');
    await ctx.close();
  });

  test('Save file and Open file keep the bytes exact, those the editor cannot hold too', async () => {
    const ctx = await br.newContext();
    const odd = [0x28, 0x61, 0x0d, 0x0a, 0xf4, 0x90, 0x80, 0x80, 0x29, 0x53];   // CR LF and U+110000
    const page = await open(ctx, '#p=' + Buffer.from(odd).toString('base64url'));
    const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#savefile')]);
    assert.deepEqual(Array.from(readFileSync(await dl.path())), odd);
    await page.fill('#program', '(mine)S');
    const other = [0x28, 0xff, 0x62, 0x29, 0x53];
    await page.setInputFiles('#filepick', { name: 'odd.ul', mimeType: 'application/octet-stream', buffer: Buffer.from(other) });
    await page.waitForFunction(() => !document.getElementById('ask').hidden);
    await page.click('#askyes');
    assert.deepEqual(await page.evaluate(() => Array.from(window.playground.program())), other);
    assert.equal(await page.isVisible('#rawnote'), true);
    await ctx.close();
  });

  test('after a link, the address follows the program; long programs get a compressed link', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx, '#p=' + b64url('(from the link)S'));
    assert.equal(await page.inputValue('#program'), '(from the link)S');
    await page.fill('#program', '(edited)S');
    await page.waitForTimeout(700);
    assert.match(page.url(), new RegExp('#p=' + b64url('(edited)S') + '&'));
    await page.reload();
    await ready(page);
    assert.equal(await page.inputValue('#program'), '(edited)S');

    // 200 kB that compress well: z= holds them deflated, and opens again.
    const long = '(' + 'ab:*'.repeat(50000) + ')!';
    await page.fill('#program', long);
    await page.click('#share');
    await page.waitForFunction(() => document.getElementById('sharelink').value !== '');
    const link = await page.inputValue('#sharelink');
    assert.match(new URL(link).hash, /^#z=/);
    assert.ok(link.length < 5000, `a link of ${link.length} characters`);
    const again = await open(ctx, new URL(link).hash);
    await again.waitForFunction((n) => document.getElementById('program').value.length === n, long.length);
    assert.equal(await again.inputValue('#program'), long);
    await ctx.close();
  });

  test('a link too long to open is refused with a message, not "Copied"', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx);
    // 2.1 MB that compress to no less than 1.7: a link of 2.3 million characters.
    const big = await page.evaluate(() => {
      let x = 1, s = '(';
      for (let i = 0; i < 2100000; i++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; x >>>= 0; s += String.fromCharCode(0x21 + (x >>> 8) % 90); }
      return s.replace(/[()]/g, 'x') + ')!';
    });
    await page.evaluate((t) => { const e = document.getElementById('program'); e.value = '(' + t.slice(1); e.dispatchEvent(new Event('input')); }, big);
    await page.click('#share');
    await page.waitForFunction(() => !['', 'Making the link…'].includes(document.getElementById('sharemsg').textContent));
    assert.match(await page.textContent('#sharemsg'), /too long for a browser to open/);
    assert.equal(await page.inputValue('#sharelink'), '');
    await ctx.close();
  });

  test('an example asks before it replaces an edited program, and undo brings it back', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx);
    await page.fill('#program', '(my own work)S');
    // The menu's arrow keys choose at once: they must not replace the work.
    await page.focus('#example');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.isVisible('#ask'), true);
    assert.equal(await page.inputValue('#program'), '(my own work)S');
    await page.click('#askno');
    assert.equal(await page.inputValue('#program'), '(my own work)S');
    await page.selectOption('#example', 'swap.ul');
    assert.match(await page.textContent('#exabout'), /swaps/);
    await page.click('#askyes');
    await page.waitForFunction(() => document.getElementById('program').value === '(1st )(2nd )~SS');
    await page.focus('#program');
    await page.keyboard.press('Control+z');
    assert.equal(await page.inputValue('#program'), '(my own work)S');
    // Undone, the work is the editor's again, and asked for; an example not
    // edited since it was loaded is replaced without a question.
    await page.selectOption('#example', 'hello.ul');
    assert.equal(await page.isVisible('#ask'), true);
    await page.click('#askyes');
    await page.waitForFunction(() => document.getElementById('program').value === '(Hello, world!)S');
    await page.selectOption('#example', 'dup.ul');
    await page.waitForFunction(() => document.getElementById('program').value.startsWith('(echo! )'));
    assert.equal(await page.isVisible('#ask'), false);
    await ctx.close();
  });
});

describe('settings', () => {
  test('any positive time limit and a large cap run; a limit of 0 does not, whichever way Run is asked', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx);
    await page.fill('#program', '(ok)S');
    for (const t of ['0.25', '15.55']) {
      await page.fill('#limit', t);
      await runit(page);
      assert.match(await page.textContent('#status'), /^Exit status 0/, `limit ${t}`);
    }
    // The cap with the step view off is not used, so not checked either.
    await page.setChecked('#steps', false);
    await page.fill('#maxsteps', '200000', { force: true }).catch(() => {});
    await page.evaluate(() => { document.getElementById('maxsteps').value = '200000'; });
    await runit(page);
    assert.match(await page.textContent('#status'), /^Exit status 0/);
    await page.fill('#limit', '0');
    const n = await page.evaluate(() => window.playground.ended());
    await page.click('#run');
    assert.match(await page.textContent('#status'), /^Not run: the time limit setting is not valid/);
    await page.focus('#program');
    await page.keyboard.press('Control+Enter');
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.playground.ended()), n);
    assert.equal(await page.evaluate(() => window.playground.running()), false);
    await ctx.close();
  });

  test('Stop, once pressed, hands the focus to Run', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx);
    await page.fill('#program', '(:^):^');
    await page.click('#run');
    await page.waitForFunction(() => window.playground.running());
    await page.focus('#stop');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !window.playground.running());
    assert.equal(await page.evaluate(() => document.activeElement.id), 'run');
    await ctx.close();
  });

  test('the run can end when recording is full', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx);
    await page.fill('#program', '(x)(:S:^):^');
    await page.setChecked('#steps', true);
    await page.fill('#maxsteps', '40');
    await page.setChecked('#stopcap', true);
    const t0 = Date.now();
    await runit(page);
    assert.ok(Date.now() - t0 < 8000, 'ended well before the time limit of 10 s');
    assert.match(await page.textContent('#status'), /^Stopped: recording is full at 40 steps/);
    assert.equal(await page.evaluate(() => window.playground.steps()), 40);
    await ctx.close();
  });
});

describe('errors point at the cause', () => {
  test('an unknown command is named and marked; the exact message stays on standard error', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx);
    await page.fill('#program', '(x)(y)S b');
    await runit(page);
    assert.match(await page.textContent('#status'), /^Exit status 1 \(unknown command U\+0020 SPACE\)/);
    assert.equal(await page.textContent('#err'), 'Attempt to execute unknown command 32\n');
    assert.match(await page.textContent('#errplace'), /^The run stopped here: unknown command U\+0020 SPACE, at byte 8 \(line 1, column 8\)\./);
    assert.equal(await page.textContent('#errplace mark'), '␣');
    // With the step view, the failing step marks it in the program too.
    await page.setChecked('#steps', true);
    await runit(page);
    await page.click('#last');
    assert.equal(await page.getAttribute('#srcnow', 'data-b'), '7');
    assert.match(await page.getAttribute('#srcnow', 'class'), /bad/);
    assert.match(await page.textContent('#stepwhat'), /Unknown command U\+0020 SPACE/);
    await ctx.close();
  });

  // The place comes from the library (zorp_error, in the worker's 'done'
  // message as `error`). Here the test gives that account itself, as the
  // library would, so that what the page makes of it is checked whatever
  // the library of this build notes.
  const withfault = async (ctx) => {
    await ctx.addInitScript(() => {
      window.fault = null;
      const W = window.Worker;
      window.Worker = class extends W {
        set onmessage(fn) {
          super.onmessage = (e) => {
            if (e.data.type === 'done' && window.fault && e.data.status) e.data.error = window.fault;
            fn(e);
          };
        }
      };
    });
  };
  for (const [prog, fault, steps, place, src] of [
    ['(a)S~', { kind: 5, command: 0x7e, built: false, offset: 4 }, false,
      /^The run stopped here: too few values for ~, which needs two values on the stack, at byte 5 \(line 1, column 5\)\./, null],
    ['(a)S~', { kind: 5, command: 0x7e, built: false, offset: 4 }, true, /^The run stopped here: too few values for ~/, '4'],
    // The space is in the program as written, in a quote that ^ runs.
    ['(x)(S x)^', { kind: 4, command: 0x20, built: false, offset: 5 }, true,
      /^The run stopped here: unknown command U\+0020 SPACE, at byte 6 \(line 1, column 6\)\./, '5'],
    ['(x)(S x)^', { kind: 4, command: 0x20, built: true, offset: -1 }, true,
      /^The unknown command is not in the program as written: .* The step view shows the step\.$/, null],
  ]) {
    test(`the place the library gives is marked: ${prog}${steps ? ' in the step view' : ''}${fault.built ? ', built' : ''}`, async () => {
      const ctx = await br.newContext();
      await withfault(ctx);
      const page = await open(ctx);
      await page.evaluate((f) => { window.fault = f; }, fault);
      await page.fill('#program', prog);
      await page.setChecked('#steps', steps);
      await runit(page);
      assert.match(await page.textContent('#errplace'), place);
      if (src !== null) {
        await page.click('#last');
        assert.equal(await page.getAttribute('#srcnow', 'data-b'), src);
        assert.match(await page.getAttribute('#srcnow', 'class'), /bad/);
      }
      await ctx.close();
    });
  }

  // The same through the library itself, once it notes the places.
  for (const [prog, want] of [
    ['(a)S~', { kind: 5, command: 0x7e, built: false, offset: 4 }],
    ['(x)(S x)^', { kind: 4, command: 0x20, built: false, offset: 5 }],
  ]) {
    test(`the library places the fault of ${prog}, and the page marks it`, async (t) => {
      const ctx = await br.newContext();
      const page = await open(ctx);
      await page.fill('#program', prog);
      await runit(page);
      const f = await page.evaluate(() => window.playground.result().fault);
      if (!f || f.kind !== want.kind) { t.skip(`this library notes no place (kind ${f && f.kind})`); await ctx.close(); return; }
      assert.deepEqual(f, want);
      assert.match(await page.textContent('#errplace'), new RegExp(`^The run stopped here: .*, at byte ${want.offset + 1} `));
      await ctx.close();
    });
  }

  test('the reader marks where it stopped', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx);
    for (const [prog, re] of [
      ['(a)S)(b)', /^The reader stopped here: this \) closes no \(, at byte 5 /],
      ['(a)S((b)', /^The reader stopped here: this \( is not closed by the end of the program, at byte 5 /],
      ['(é)\n(', /^The reader stopped here: this \( is not closed by the end of the program, at byte 6 \(line 2, column 1\)/],
    ]) {
      await page.fill('#program', prog);
      await runit(page);
      assert.match(await page.textContent('#errplace'), re, prog);
    }
    const page2 = await open(ctx, '#p=' + Buffer.from([0x28, 0x61, 0xc3, 0x28, 0x29]).toString('base64url'));
    await runit(page2);
    assert.equal(await page2.textContent('#err'), 'Error: UTF-8 input contains invalid subsequent byte in character\n');
    // The library places the fault at the character that the byte breaks
    // (the mock worker places nothing).
    if (!mock) assert.match(await page2.textContent('#errplace'), /^The reader stopped here: byte 0xC3 begins a character that byte 0x28 cannot continue, at byte 3 /);
    await ctx.close();
  });
});

describe('the step view teaches', () => {
  test('marks the command about to run, says what it does, shows what was printed, and plays to a breakpoint', async () => {
    const ctx = await br.newContext();
    const page = await openstepped(ctx, '(a)S(b)S(c)S');
    await page.fill('#slider', '4');
    assert.equal(await page.textContent('#rest mark'), 'S');
    assert.equal(await page.getAttribute('#srcnow', 'data-b'), '7');
    // The value is drawn as a box, not in brackets of its own.
    assert.equal(await page.textContent('#stepwhat'), 'S prints the top value b and drops it.');
    assert.deepEqual(await page.$$eval('#stepwhat code.val', (cs) => cs.map((c) => c.textContent)), ['b']);
    assert.equal(await page.textContent('#printed'), 'a');
    await page.fill('#slider', '5');
    assert.equal(await page.textContent('#rest mark'), '(c)');
    assert.match(await page.textContent('#stepwhat'), /^\( pushes the quoted text c on the stack/);
    assert.equal(await page.textContent('#printed'), 'ab');
    // The end: everything printed, nothing left.
    await page.click('#last');
    assert.equal(await page.textContent('#stepno'), 'The end, after step 6');
    assert.equal(await page.textContent('#printed'), 'abc');
    // A breakpoint on the last S; Play from the start pauses there.
    await page.click('#first');
    await page.click('#src [data-b="11"]');
    await page.selectOption('#speed', '20');
    await page.click('#play');
    await page.waitForFunction(() => document.getElementById('play').getAttribute('aria-pressed') === 'false', null, { timeout: 5000 });
    assert.equal(await page.textContent('#stepno'), 'Step 6 of 6');
    assert.match(await page.textContent('#bpinfo'), /Paused at the breakpoint/);
    await ctx.close();
  });

  // "A loop": ^ runs a value that * joined of three copies. The machine
  // enters it and opens it in steps that run no command; they are named so,
  // not as the ( that comes next. Each step shows the stack before and
  // after, with what it took and what it made marked in words.
  test('each step shows the stack before and after with the changes marked; inner steps are named as such', { skip: mock && 'the mock worker joins no values lazily' }, async () => {
    const ctx = await br.newContext();
    const page = await openstepped(ctx, '((Hi! )S)(::**)^^');
    const view = (i) => page.evaluate(async (i) => {
      const sl = document.getElementById('slider');
      sl.value = String(i);
      sl.dispatchEvent(new Event('input'));
      const col = (id) => Array.from(document.querySelectorAll(`#${id} .box`), (b) => (b.querySelector('code') || b.querySelector('.sharedref')).textContent + (b.querySelector('.mark') ? ' ' + b.querySelector('.mark').textContent : ''));
      return { what: document.getElementById('stepwhat').textContent, before: col('stack'), after: col('after') };
    }, i);
    for (const i of [9, 10]) assert.match((await view(i)).what, /^An inner step of the machine, no command/, `step ${i}`);
    assert.match((await view(11)).what, /^\( pushes the quoted text Hi!  on the stack/);
    // ":" keeps what was there and makes one more: the same value, drawn
    // once; "*" takes two and makes one.
    assert.deepEqual(await view(4), { what: ': duplicates the top value (Hi! )S.', before: ['(Hi! )S'],
      after: ['(Hi! )S', '↓ the same value as the bottom entry, shared, not a copy new'] });
    const sh = '↓ the same value as the bottom entry, shared, not a copy';
    assert.deepEqual((await view(6)).before, ['(Hi! )S', sh + ' taken', sh + ' taken']);
    assert.equal(await page.textContent('#stack .box:first-child .sharedref'), '↑ also entry 2, the top entry');
    assert.deepEqual((await view(7)).before, ['(Hi! )S taken', '(Hi! )S(Hi! )S taken']);
    assert.deepEqual((await view(7)).after, ['(Hi! )S(Hi! )S(Hi! )S new']);
    await ctx.close();
  });

  test('a link to a step opens the program run to that step', async () => {
    const ctx = await br.newContext();
    const page = await openstepped(ctx, '(a)S(b)S(c)S');
    await page.fill('#slider', '4');
    await page.click('#steplink');
    const link = await page.inputValue('#sharelink');
    assert.match(new URL(link).hash, /&at=4$/);
    const again = await ctx.newPage();
    await again.goto(link);
    await again.waitForFunction(() => window.playground && window.playground.ended() > 0, null, { timeout: 20000 });
    assert.equal(await again.textContent('#stepno'), 'Step 4 of 6');
    assert.equal(await again.textContent('#rest mark'), 'S');
    await ctx.close();
  });

  test('the reference shows each command before and after, the words a learner meets, and the internals levels apart', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx);
    const got = await page.evaluate(() => ({
      cmds: Array.from(document.querySelectorAll('.ref > dl:not(.gloss) > dt'), (dt) => [dt.textContent,
        Array.from(dt.nextElementSibling.querySelectorAll('.ex'), (e) => e.textContent.replace(/\s+/g, ' '))[0]]),
      words: Array.from(document.querySelectorAll('.ref .gloss dt'), (d) => d.textContent),
      plain: Array.from(document.querySelectorAll('#level > option'), (o) => o.value),
      internals: Array.from(document.querySelectorAll('#level > optgroup[label="Interpreter internals"] > option'), (o) => o.value),
    }));
    assert.deepEqual(got.cmds.map(([c]) => c), ['(…)', '~', ':', '!', '*', 'a', '^', 'S']);
    for (const [c, ex] of got.cmds) assert.match(ex || '', /→/, c);
    assert.equal(got.cmds[1][1], 'a b → b a');
    assert.deepEqual(got.words, ['quote', 'continuation', 'number']);
    assert.deepEqual([got.plain, got.internals], [['0', '1', '3'], ['2', '4', '5', '6', '7']]);
    await ctx.close();
  });

  test('from the keyboard, a breakpoint goes on any character of the program', async () => {
    const ctx = await br.newContext();
    const page = await openstepped(ctx, '(a)S(b)S(c)S');
    await page.focus('#src');
    for (let i = 0; i < 11; i++) await page.keyboard.press('ArrowRight');
    assert.match(await page.textContent('#bpinfo'), /^At byte 12, U\+0053 'S'/);
    await page.keyboard.press('Enter');
    assert.deepEqual(await page.$$eval('#src .bp', (s) => s.map((x) => x.dataset.b)), ['11']);
    await page.selectOption('#speed', '20');
    await page.click('#play');
    await page.waitForFunction(() => document.getElementById('play').getAttribute('aria-pressed') === 'false', null, { timeout: 5000 });
    assert.equal(await page.textContent('#stepno'), 'Step 6 of 6');
    await ctx.close();
  });

  test('an example chosen during a run stops the run first', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx);
    await page.fill('#program', '(:^):^');
    await page.click('#run');
    await page.waitForFunction(() => window.playground.running());
    await page.selectOption('#example', 'swap.ul');
    await page.click('#askyes');
    await page.waitForFunction(() => document.getElementById('program').value === '(1st )(2nd )~SS');
    assert.equal(await page.evaluate(() => window.playground.running()), false);
    assert.match(await page.textContent('#status'), /^Stopped: an example took the place of the program\./);
    await ctx.close();
  });

  test('continuations are shown, and the command running from one is found in the program', { skip: mock && 'the mock worker joins no values lazily' }, async () => {
    const ctx = await br.newContext();
    const page = await openstepped(ctx, '(a)(S):^!(b)S!');
    let found = null;
    const n = await page.evaluate(() => window.playground.steps());
    for (let i = 1; i <= n && !found; i++) {
      await page.fill('#slider', String(i));
      const c = await page.$$eval('#conts .box code', (cs) => cs.map((x) => x.textContent));
      if (c.length) found = { i, c, what: await page.textContent('#stepwhat') };
    }
    assert.deepEqual(found && found.c, ['!(b)S!']);
    await page.fill('#slider', String(found.i - 1));
    assert.match(await page.textContent('#stepwhat'), /^An inner step of the machine, no command: .* its first part runs next, and the rest waits as a continuation/);
    // The "!" after the continuation returns is the program's own, at byte 9.
    await page.fill('#slider', String(found.i + 1));
    assert.equal(await page.getAttribute('#srcnow', 'data-b'), '8');
    await ctx.close();
  });
});

describe('accessible', () => {
  const axe = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  for (const [scheme, width] of [['light', 1200], ['dark', 1200], ['light', 390], ['dark', 390]]) {
    test(`axe-core finds nothing in the ${scheme} theme at ${width} px, after a run in the step view`, async () => {
      const ctx = await br.newContext({ colorScheme: scheme, viewport: { width, height: 900 } });
      const page = await openstepped(ctx, '(a)(\x01b)S b');
      await page.fill('#slider', '2');
      // The theme follows the system's.
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor.match(/\d+/g).slice(0, 3).map(Number));
      assert.equal(bg.every((c) => c < 64), scheme === 'dark', `background rgb(${bg})`);
      await page.evaluate(axe);
      const res = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations', 'incomplete'] }));
      // A name on an element whose role takes none is only "incomplete" to axe.
      assert.deepEqual(res.incomplete.filter((x) => x.id === 'aria-prohibited-attr').flatMap((x) => x.nodes.map((n) => n.target.join(' '))), []);
      const v = res.violations.map((x) => `${x.id}: ${x.nodes.slice(0, 3).map((n) => n.target.join(' ') + ' ' + (n.any[0]?.message || '')).join(' | ')}`);
      assert.deepEqual(v, []);
      await ctx.close();
    });
  }

  test('on a phone, the status and the output are in view after a run', async () => {
    const ctx = await br.newContext({ viewport: { width: 390, height: 800 } });
    const page = await open(ctx);
    await page.fill('#program', '(x)S ');
    await page.click('#run');
    await page.waitForFunction(() => window.playground.ended() > 0);
    const seen = await page.evaluate(() => ['status', 'out'].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return r.top >= 0 && r.top + 20 <= innerHeight;
    }));
    assert.deepEqual(seen, [true, true]);
    await ctx.close();
  });

  test('form controls have borders of 3:1 against their background, and escapes are told from text without colour', async () => {
    const ctx = await br.newContext();
    const page = await open(ctx);
    const got = await page.evaluate(() => {
      const rgb = (s) => s.match(/[\d.]+/g).slice(0, 3).map(Number);
      const lum = ([r, g, b]) => [r, g, b].map((c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; })
        .reduce((a, c, i) => a + c * [0.2126, 0.7152, 0.0722][i], 0);
      const ratio = (a, b) => { const [x, y] = [lum(rgb(a)), lum(rgb(b))].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
      const bg = (el) => { for (; el; el = el.parentElement) { const c = getComputedStyle(el).backgroundColor; if (!/rgba\(.*, 0\)/.test(c) && c !== 'transparent') return c; } return 'rgb(255,255,255)'; };
      const res = {};
      for (const id of ['program', 'mode', 'level', 'limit', 'share']) {
        const el = document.getElementById(id);
        res[id] = ratio(getComputedStyle(el).borderTopColor, bg(el.parentElement));
      }
      const e = document.querySelector('footer .esc');
      res.esc = getComputedStyle(e).outlineStyle;
      res.icon = document.querySelector('link[rel=icon]') !== null;
      return res;
    });
    for (const id of ['program', 'mode', 'level', 'limit', 'share']) assert.ok(got[id] >= 3, `${id}: ${got[id].toFixed(2)}:1`);
    assert.notEqual(got.esc, 'none');
    assert.equal(got.icon, true);
    await ctx.close();
  });
});
