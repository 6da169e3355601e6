// Where a failed run stopped, shown under the editor with an excerpt of the
// program and a button that selects the place in the editor.
import { $, CMDS, MINCP, charname, fill, firstchar, hex } from './text.js';
import { getstep, position, steps } from './steps.js';
import { raw } from './editor.js';
import { selecttext } from './bigtext.js';

// Where a run failed. The exact message stays on standard error; from it and
// the program (and the failing step, when recorded) the page finds the
// character at fault: the reader goes through the program once, from the
// start, so the first place that breaks its rules is where it stopped.

export function readerstop(b, error) {
  let d = 0, open = [];
  for (let i = 0; i < b.length;) {
    const c0 = b[i];
    if (c0 >= 0x80) {
      const k = c0 >= 0xfe ? -1 : c0 >= 0xfc ? 5 : c0 >= 0xf8 ? 4 : c0 >= 0xf0 ? 3 : c0 >= 0xe0 ? 2 : c0 >= 0xc0 ? 1 : -1;
      if (k < 0) return { pos: i, len: 1, what: `byte 0x${hex(c0, 2)} cannot start a character` };
      let c = c0 & (0x3f >> k);
      for (let j = 1; j <= k; j++) {
        if (i + j >= b.length || (b[i + j] & 0xc0) !== 0x80) {
          return { pos: i + j, len: i + j < b.length ? 1 : 0, what: i + j < b.length ?
            `byte 0x${hex(b[i + j], 2)} cannot continue the character begun ${j} byte${j > 1 ? 's' : ''} before` :
            'the program ends inside a character' };
        }
        c = c * 64 + (b[i + j] & 0x3f);
      }
      if (c < MINCP[k]) return { pos: i, len: k + 1, what: `the ${k + 1} bytes here are a longer form of U+${hex(c, 4)} than it needs` };
      i += k + 1;
      continue;
    }
    if (c0 === 0x28) { d++; open.push(i); }
    else if (c0 === 0x29) {
      if (!d) return { pos: i, len: 1, what: 'this ) closes no (' };
      d--; open.pop();
    }
    i++;
  }
  if (d) return { pos: open[open.length - 1], len: 1, what: `this ( is not closed by the end of the program${d > 1 ? ` (nor are ${d - 1} before it)` : ''}` };
  return null;
}

// Kinds of the library's zorp_Error (zorp.h) that have a place.
const UNMATCHED = 1, UNCLOSED = 2, UNDECODABLE = 3, UNKNOWN = 4, UNDERFLOW = 5;
const NEEDS = { 0x7e: 'two values', 0x2a: 'two values' };

// Words on the bytes at b[i] that are not UTF-8, the character they begin
// taken as a whole.
function undecodable(b, i) {
  const c0 = b[i];
  if (c0 === undefined) return 'the program ends inside a character';
  const k = c0 >= 0xfe ? -1 : c0 >= 0xfc ? 5 : c0 >= 0xf8 ? 4 : c0 >= 0xf0 ? 3 : c0 >= 0xe0 ? 2 : c0 >= 0xc0 ? 1 : -1;
  if (k < 0) return `byte 0x${hex(c0, 2)} cannot start a character`;
  let c = c0 & (0x3f >> k);
  for (let j = 1; j <= k; j++) {
    if (i + j >= b.length) return `byte 0x${hex(c0, 2)} begins a character that the program ends inside`;
    if ((b[i + j] & 0xc0) !== 0x80) return `byte 0x${hex(c0, 2)} begins a character that byte 0x${hex(b[i + j], 2)} cannot continue`;
    c = c * 64 + (b[i + j] & 0x3f);
  }
  if (c < MINCP[k]) return `the ${k + 1} bytes here are a longer form of U+${hex(c, 4)} than it needs`;
  return 'these bytes are not UTF-8';
}

// The place the library gives (e: the worker's `error`, from zorp_error),
// or null when it gives none. The words on a reader's fault come from the
// bytes at that place.
export function fromcore(e, r) {
  if (!e || e.kind < UNMATCHED || e.kind > UNDERFLOW) return null;
  const b = r.prog;
  if (e.offset > b.length || (e.offset < 0 && !e.built)) return null;
  if (e.kind <= UNDECODABLE) {
    if (e.offset < 0) return null;
    const at = readerstop(b);
    const here = at && at.pos === e.offset;
    const what = here ? at.what : e.kind === UNMATCHED ? 'this ) closes no (' :
      e.kind === UNCLOSED ? 'a ( here is not closed by the end of the program' : undecodable(b, e.offset);
    return { what, pos: e.offset, len: here ? at.len : e.offset < b.length ? 1 : 0, sure: true, reader: true, core: true };
  }
  const what = e.kind === UNKNOWN ? `unknown command ${charname(e.command)}` :
    `too few values for ${String.fromCodePoint(e.command)}, which needs ${NEEDS[e.command] || 'a value'} on the stack`;
  if (e.offset < 0) return { what, pos: -1, len: 0, sure: true, runtime: true, core: true };
  return { what, pos: e.offset, len: firstchar(b, e.offset)[1] || 1, sure: true, core: true };
}

// The place of a failure: the library's, when the worker gives its account;
// only a worker that gives none (the JavaScript stand-in of the tests) has
// the page read the message and the program instead.
export function locate(error, r, m) {
  if (m && m.error) return fromcore(m.error, r);
  if (!error) return null;
  const b = r.prog;
  const unk = /^Attempt to execute unknown command (\d+)$/.exec(error.trim());
  if (unk) {
    const c = Number(unk[1]), what = `unknown command ${charname(c)}`;
    // The failing step, when it was recorded.
    const got = steps.count, s = getstep(got);
    if (r.rec && m && !m.stepsCapped && s && firstchar(s.rest)[0] === c) {
      const p = position(s);
      return { what, pos: p, len: p >= 0 ? firstchar(b, p)[1] : 0, sure: p >= 0, runtime: p < 0 };
    }
    // Else the first character outside quotes that is no command: the run
    // reached it unless a value run by an earlier ^ failed first.
    let d = 0, runs = false;
    for (let i = 0; i < b.length;) {
      const [ch, len] = firstchar(b, i);
      if (ch === 0x28) d++;
      else if (ch === 0x29) d--;
      else if (!d && ch === 0x5e) runs = true;
      else if (!d && !CMDS.has(ch)) {
        if (ch === c) return { what, pos: i, len, sure: !runs };
        break;
      }
      i += Math.max(1, len);
    }
    return { what, pos: -1, len: 0, sure: false, runtime: true };
  }
  if (/^Error: (Unmatched \)|Expected \) at end of input|UTF-8 )/.test(error)) {
    const at = readerstop(b, error);
    if (at) return Object.assign(at, { sure: true, reader: true });
  }
  return null;
}

export function clearplace() {
  const e = $('errplace');
  e.hidden = true;
  e.textContent = '';
}

export function showplace(pl, prog, r) {
  const e = $('errplace');
  e.textContent = '';
  if (pl.pos < 0) {
    e.append(pl.runtime ? `The ${pl.what.split(' U+')[0]} is not in the program as written: it is in text the program built ` +
      `and ran. ${r && r.rec ? 'The step view shows the step.' : 'Tick Step view and run again to see the step.'}` : '');
    e.hidden = !pl.runtime;
    return;
  }
  let line = 1, ls = 0;
  for (let i = 0; i < pl.pos; i++) if (prog[i] === 10) { line++; ls = i + 1; }
  const col = new TextDecoder().decode(prog.subarray(ls, pl.pos)).length + 1;
  const head = document.createElement('strong');
  head.textContent = pl.reader ? 'The reader stopped here: ' : pl.sure ? 'The run stopped here: ' : 'Probably here: ';
  e.append(head, `${pl.what}, at byte ${(pl.pos + 1).toLocaleString('en')} (line ${line}, column ${col}).`);
  if (!pl.sure) e.append(' (Unless a value run by an earlier ^ failed first: tick Step view to see the exact step.)');
  const ex = document.createElement('code');
  ex.className = 'excerpt';
  const a = Math.max(ls, pl.pos - 30);
  let z = pl.pos + pl.len;
  while (z < prog.length && z < pl.pos + pl.len + 30 && prog[z] !== 10) z++;
  fill(ex, prog.subarray(a, pl.pos), 0);
  const mk = document.createElement('mark');
  mk.className = 'bad';
  const cut = prog.subarray(pl.pos, pl.pos + pl.len);
  if (!cut.length) mk.textContent = '␄ end';
  else if (cut.length === 1 && cut[0] === 0x20) mk.textContent = '␣';
  else fill(mk, cut, 0);
  ex.append(mk);
  fill(ex, prog.subarray(pl.pos + pl.len, z), 0);
  e.append(document.createElement('br'), ex);
  if (!raw) {
    const go = document.createElement('button');
    go.type = 'button';
    go.textContent = 'Show in the editor';
    go.addEventListener('click', () => {
      const i = new TextDecoder().decode(prog.subarray(0, pl.pos)).length;
      const j = new TextDecoder().decode(prog.subarray(0, pl.pos + pl.len)).length;
      selecttext(i, Math.max(j, i + (pl.len ? 1 : 0)));
    });
    e.append(' ', go);
  }
  e.hidden = false;
}
