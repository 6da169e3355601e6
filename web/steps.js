// The step view: the recorded steps of a run, one at a time, with the
// command about to run marked in the program, a sentence on what it does,
// the stack, what is still to run and what was printed; moving by step,
// playing, and breakpoints.
import { $, charname, decode, esc, fill, firstchar, hex, hidden, plural, quoteend, same, slicebytes } from './text.js';
import { panes, schedule } from './panes.js';
import { halt, lastprog, run } from './runs.js';

export const BOXCAP = 4096;        // bytes of one value shown in the step view
export const BOXES = 200;          // values of one stack shown in the step view

// Step view. Steps are kept as the worker sent them (bytes); only the step on
// screen is decoded and drawn, once per frame at most. Each step has the
// data stack (bottom first), the rest of the list that runs and the waiting
// continuations (next first); together, rest and continuations are all that
// is still to run, so while that is the end of the program as written, the
// command about to run is found in it. `o` is how many bytes of standard
// output were written before the step. After the last step of a run that
// ended well comes the final state, worked out from that step's command.

export const steps = { batches: [], count: 0, cache: new Map(), cur: 0, errat: 0, erroff: -1, cursor: -1, win: [0, 0],
  dirty: false, note: '', fin: null,
  bps: new Set(), play: 0 };

export function resetsteps(on) {
  stopplay();
  steps.batches = []; steps.count = 0; steps.cache = new Map();
  steps.cur = 0; steps.errat = 0; steps.erroff = -1; steps.cursor = -1; steps.win = [0, 0]; steps.dirty = true; steps.note = ''; steps.fin = null;
  $('stepview').hidden = !on;
  $('stepnote').textContent = on ? 'recording…' : '';
}

// A batch of steps from the worker, kept as it came: packed (count, meta,
// lens, bytes; see worker.js), or as step objects.
export function addsteps(m) {
  const n = m.meta ? m.count : m.steps.length;
  if (!n) return;
  steps.batches.push({ first: steps.count, n, m, starts: null });
  steps.count += n;
  if (!steps.cur) steps.cur = 1;
  steps.dirty = true;
  schedule();
  if (run && run.stopcap && steps.count >= run.max) {
    halt(`Stopped: recording is full at ${plural(run.max, 'step')}, and the run was to end there.`);
  }
}

// Bytes held in buffers by the recorded steps (outside the script heap).
export function stepbytes() {
  let n = 0;
  for (const { m } of steps.batches) {
    if (m.meta) n += m.meta.byteLength + m.lens.byteLength + (m.same ? m.same.byteLength : 0) + m.bytes.byteLength;
    else for (const s of m.steps) n += [...s.stack, s.rest, ...s.conts].reduce((a, v) => a + v.byteLength, 0);
  }
  return n;
}

// Step i (from 1) as an object {n, stack, rest, conts, cut, o}, its texts
// views of the batch's bytes. The last few are kept, with what was worked
// out from them (s.pos).
export function getstep(i) {
  if (i < 1 || i > steps.count) return undefined;
  let s = steps.cache.get(i);
  if (s) return s;
  const bs = steps.batches;
  let lo = 0, hi = bs.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (bs[mid].first < i) lo = mid; else hi = mid - 1;
  }
  const b = bs[lo], k = i - 1 - b.first, m = b.m;
  if (!m.meta) s = m.steps[k];
  else {
    if (!b.starts) {
      // Where each step's texts start: in lens, and in bytes.
      b.starts = new Float64Array(2 * (b.n + 1));
      let t = 0, o = 0;
      for (let j = 0; j < b.n; j++) {
        b.starts[2 * j] = t;
        b.starts[2 * j + 1] = o;
        const texts = m.meta[5 * j + 3] + 1 + m.meta[5 * j + 4];
        for (let x = 0; x < texts; x++) o += m.lens[t + x];
        t += texts;
      }
    }
    let t = b.starts[2 * k], o = b.starts[2 * k + 1];
    const text = () => { const v = m.bytes.subarray(o, o + m.lens[t]); o += m.lens[t++]; return v; };
    const meta = m.meta, ns = meta[5 * k + 3], nc = meta[5 * k + 4];
    s = { n: meta[5 * k], o: meta[5 * k + 1], cut: meta[5 * k + 2] === 1, stack: [], rest: null, conts: [], shared: [] };
    // An entry that holds the value of a lower one has its text there.
    for (let x = 0; x < ns; x++) {
      const sh = m.same ? m.same[t] : -1, v = text();
      s.stack.push(sh >= 0 ? s.stack[sh] : v);
      s.shared.push(sh);
    }
    s.rest = text();
    for (let x = 0; x < nc; x++) s.conts.push(text());
  }
  if (steps.cache.size >= 16) steps.cache.delete(steps.cache.keys().next().value);
  steps.cache.set(i, s);
  return s;
}

// Entries of the view: the steps, then the final state when known.
export const entries = () => steps.count + (steps.fin ? 1 : 0);
export const entry = (i) => i <= steps.count ? getstep(i) : steps.fin;

export function gostep(i) {
  const n = entries();
  if (!n) return;
  steps.cur = Math.max(1, Math.min(n, i));
  drawstep();
}


// Byte offset in the program of the command a step is about to run, or -1
// when what runs is not where it stands in the program as written (a value
// that ^ runs, text cut short in the recording).
export function position(s) {
  if (s.pos !== undefined) return s.pos;
  s.pos = -1;
  const src = run ? run.prog : lastprog;
  if (!src || s.cut || !s.rest) return s.pos;
  let n = s.rest.length;
  for (const c of s.conts) n += c.length;
  if (n > src.length) return s.pos;
  let o = src.length;
  for (let k = s.conts.length - 1; k >= -1; k--) {
    const t = k < 0 ? s.rest : s.conts[k];
    o -= t.length;
    for (let i = 0; i < t.length; i++) if (t[i] !== src[o + i]) return s.pos;
  }
  s.pos = o;
  return s.pos;
}

// A sentence on a step: texts, and values drawn as the stack's boxes are
// ({ v: bytes }), so that a value is never confused with the brackets of a
// quote around it.
const V = (v) => ({ v: v || new Uint8Array(0) });

// The texts still to run at a step, as one: the rest, then the
// continuations, next first.
function torun(s) {
  let n = s.rest.length;
  for (const c of s.conts) n += c.length;
  const r = new Uint8Array(n);
  r.set(s.rest);
  n = s.rest.length;
  for (const c of s.conts) { r.set(c, n); n += c.length; }
  return r;
}

// Whether step s is one of the machine's inner steps: the next step has the
// same stack and the same still to run, only split up differently (a joined
// value opened, or a value that ^ ran entered).
export function inner(s, next) {
  if (!next || s.cut || next.cut || s.stack.length !== next.stack.length) return false;
  let a = s.rest.length, b = next.rest.length;
  for (const c of s.conts) a += c.length;
  for (const c of next.conts) b += c.length;
  return a === b && s.stack.every((v, k) => same(v, next.stack[k])) && same(torun(s), torun(next));
}

// What the step's command does, in a few words: a list of texts and values.
export function whatstep(s, i) {
  if (s === steps.fin) return ['After the last step: the run is over, and this is what it left.'];
  const [c] = firstchar(s.rest);
  const st = s.stack, top = st[st.length - 1], below = st[st.length - 2];
  const next = getstep(i + 1);
  if (inner(s, next)) {
    return [next.conts.length > s.conts.length ?
      'An inner step of the machine, no command: the value about to run was made by * (or by a ^ inside it), and the machine opens it; its first part runs next, and the rest waits as a continuation. The stack does not change.' :
      'An inner step of the machine, no command: it enters the value about to run. The stack does not change.'];
  }
  const err = steps.errat === i;
  switch (c) {
    case 0x28: {
      const e = quoteend(s.rest, 0);
      return ['( pushes the quoted text ', V(s.rest.subarray(1, Math.max(1, e - 1))), ' on the stack, unrun.'];
    }
    case 0x7e: return err ? ['~ swap: fails, the stack holds fewer than two values.'] : ['~ swaps the top two values, ', V(top), ' and ', V(below), '.'];
    case 0x3a: return err ? [': duplicate: fails, the stack is empty.'] : [': duplicates the top value ', V(top), '.'];
    case 0x21: return err ? ['! drop: fails, the stack is empty.'] : ['! drops the top value ', V(top), '.'];
    case 0x2a: return err ? ['* join: fails, the stack holds fewer than two values.'] : ['* joins ', V(top), ' onto the end of ', V(below), '.'];
    case 0x61: return err ? ['a enclose: fails, the stack is empty.'] : ['a encloses the top value ', V(top), ' in parentheses.'];
    case 0x5e: return err ? ['^ run: fails, the stack is empty.'] : ['^ runs the top value ', V(top), ' in its place.'];
    case 0x53: return err ? ['S print: fails, the stack is empty.'] : ['S prints the top value ', V(top), ' and drops it.'];
    case -1: return ['An element with nothing in it runs.'];
    default: return [`Unknown command ${charname(c)}: the run stops here with an error.`];
  }
}

// Puts a sentence from whatstep in el, a value as a small box (at most
// WHATCAP bytes of it).
const WHATCAP = 60;
function drawwhat(el, parts) {
  el.textContent = '';
  for (const p of parts) {
    if (typeof p === 'string') { el.append(p); continue; }
    const code = document.createElement('code');
    code.className = 'val' + (p.v.length ? '' : ' emptyval');
    fill(code, p.v, WHATCAP);
    el.append(code);
  }
}

// The final state after the last step of a run that ended well: that step
// ran a single command (nothing was left to run after it), applied here to
// the recorded stack.
export function finalstate(last, out) {
  if (!last || last.cut) return null;
  if (last.conts.some((c) => c.length)) return null;
  const st = last.stack.slice(), r = last.rest;
  const [c, len] = firstchar(r);
  const pop = () => st.pop();
  const cat = (a, b) => { const x = new Uint8Array(a.length + b.length); x.set(a); x.set(b, a.length); return x; };
  if (c === 0x28) {
    if (quoteend(r, 0) !== r.length) return null;
    st.push(r.subarray(1, r.length - 1));
  } else {
    if (len !== r.length) return null;
    switch (c) {
      case 0x7e: { const x = pop(), y = pop(); st.push(x, y); break; }
      case 0x3a: { const x = pop(); st.push(x, x); break; }
      case 0x21: case 0x53: pop(); break;
      case 0x2a: { const x = pop(), y = pop(); st.push(cat(y, x)); break; }
      case 0x61: { const x = pop(); st.push(cat(cat(new Uint8Array([0x28]), x), new Uint8Array([0x29]))); break; }
      case 0x5e: { const x = pop(); if (x.length) return null; break; }
      default: return null;
    }
  }
  return { n: 0, stack: st, rest: new Uint8Array(0), conts: [], cut: false, o: out, fin: true };
}

// Draws values as boxes, at most BOXES of them: the last ones (the top of
// the stack) when `top`, else the first ones (the next continuations).
// Values from index `from` on are marked with the word `mark` (and a
// class of that name), not by colour alone. shared[i] >= 0: entry i holds
// the very value of that lower entry (as ":" leaves it), so the value is
// drawn once, there, and both boxes point at each other.
const named = (l) => /^\d/.test(l) ? `entry ${l}` : `the ${l} entry`;

export function boxes(ol, empty, vals, label, top, changed = Infinity, mark = '', shared = []) {
  ol.textContent = '';
  const n = vals.length, k = Math.min(n, BOXES), from = top ? n - k : 0;
  const more = () => {
    const li = document.createElement('li');
    li.className = 'box more';
    li.textContent = `… ${plural(n - k, 'more value')} ${top ? 'below' : 'after these'}`;
    ol.append(li);
  };
  if (top && n > k) more();
  for (let i = from; i < from + k; i++) {
    const v = vals[i];
    const li = document.createElement('li');
    li.className = 'box';
    const tag = document.createElement('span');
    tag.className = 'idx';
    tag.textContent = label(i);
    const sh = shared[i] >= 0 ? shared[i] : -1;
    if (sh >= 0) {
      const ref = document.createElement('span');
      ref.className = 'sharedref';
      ref.textContent = `↓ the same value as ${named(label(sh))}, shared, not a copy`;
      li.classList.add('shared');
      li.append(tag, ref);
    } else {
      const code = document.createElement('code');
      fill(code, v, BOXCAP);
      if (!v.length) code.classList.add('emptyval');
      li.append(tag, code);
      const above = [];
      for (let j = i + 1; j < n; j++) if (shared[j] === i) above.push(label(j));
      if (above.length) {
        const ref = document.createElement('span');
        ref.className = 'sharedref';
        ref.textContent = `↑ also ${above.map(named).join(', ')}`;
        li.append(ref);
      }
    }
    if (i >= changed) {
      li.classList.add(mark);
      const m = document.createElement('span');
      m.className = 'mark';
      m.textContent = mark;
      li.append(m);
    }
    ol.append(li);
  }
  if (!top && n > k) more();
  empty.hidden = n > 0;
}

// The program as written, a window of it around the step's command, one
// span per character (its byte offset in data-b) for breakpoints.
export const SRCWIN = 1200;
export function drawsrc(pos, bad) {
  const el = $('src');
  el.textContent = '';
  const src = run ? run.prog : lastprog;
  if (!src) return;
  let from = 0, to = src.length;
  if (to > SRCWIN) {
    from = Math.max(0, (pos >= 0 ? pos : 0) - SRCWIN / 3);
    while (from > 0 && (src[from] & 0xc0) === 0x80) from--;
    to = Math.min(src.length, from + SRCWIN);
  }
  steps.win = [from, to];
  const frag = document.createDocumentFragment();
  if (from > 0) frag.append(`… (${plural(from, 'byte')} before) `);
  for (let i = from; i < to;) {
    const [c, len] = firstchar(src, i);
    const sp = document.createElement('span');
    sp.dataset.b = String(i);
    if (c < 0 || hidden(c) || c === 10 || c === 9) {
      sp.className = 'esc';
      sp.textContent = c < 0 ? '\\x' + hex(src[i], 2) : esc(c);
    } else {
      // A space is drawn as one, but as a visible mark where it is about to run.
      sp.textContent = c === 0x20 && i === pos ? '\u2423' : String.fromCodePoint(c);
    }
    if (steps.bps.has(i)) sp.classList.add('bp');
    if (i === pos) {
      sp.classList.add(bad ? 'now' : 'now');
      if (bad) sp.classList.add('bad');
      sp.id = 'srcnow';
    }
    frag.append(sp);
    if (c === 10) frag.append('\n');
    i += Math.max(1, len);
  }
  if (to < src.length) frag.append(` … (${plural(src.length - to, 'byte')} after)`);
  el.append(frag);
  markcursor();
  const now = $('srcnow');
  if (now) {
    const top = now.offsetTop - el.offsetTop;
    if (top < el.scrollTop || top > el.scrollTop + el.clientHeight - 20) el.scrollTop = Math.max(0, top - el.clientHeight / 2);
  }
}

export function drawstep() {
  steps.dirty = false;
  const n = entries(), s = entry(steps.cur);
  const sl = $('slider');
  const had = document.activeElement;
  sl.max = Math.max(1, n);
  sl.value = steps.cur || 1;
  sl.disabled = n < 2;
  $('first').disabled = $('prev').disabled = steps.cur <= 1;
  $('next').disabled = $('last').disabled = steps.cur >= n;
  $('play').disabled = n < 2;
  // A button that has just been disabled would drop the focus to the page.
  if (had && had.disabled && had.closest('#stepview')) (sl.disabled ? $('stepview') : sl).focus();
  const err = steps.errat && steps.cur === steps.errat;
  const fin = s && s === steps.fin;
  $('stepno').textContent = !n ? 'No steps' : fin ? `The end, after step ${steps.count.toLocaleString('en')}` :
    `Step ${(s.n || steps.cur).toLocaleString('en')} of ${steps.count.toLocaleString('en')}` + (err ? ' (error here)' : '');
  $('stepview').classList.toggle('errstep', !!err);
  $('stepcut').hidden = !(s && s.cut);
  $('stepnote').textContent = steps.note || (run ? 'recording…' : '');
  const st = $('stack'), rest = $('rest'), conts = $('conts');
  if (!s) {
    st.textContent = ''; rest.textContent = ''; conts.textContent = ''; $('printed').textContent = '';
    $('stepwhat').textContent = ''; $('src').textContent = ''; $('sofar').textContent = '';
    $('stackempty').hidden = $('contsempty').hidden = false;
    return;
  }
  // The stack before the step and after it (the next step's, or the final
  // state's): from the bottom, what both hold is unchanged; above that, what
  // the step took and what it made.
  const h = s.stack.length, after = fin ? null : entry(steps.cur + 1);
  const label = (k) => (i) => i === k - 1 ? 'top' : i === 0 ? 'bottom' : String(i + 1);
  let keep = h;
  if (after) {
    keep = 0;
    while (keep < h && keep < after.stack.length && same(s.stack[keep], after.stack[keep])) keep++;
  }
  boxes(st, $('stackempty'), s.stack, label(h), true, keep, 'taken', s.shared);
  $('aftercol').hidden = !after;
  if (after) boxes($('after'), $('afterempty'), after.stack, label(after.stack.length), true, keep, 'new', after.shared);
  $('afternote').textContent = after ? '' : err ? 'the run failed on this step' : 'not recorded';
  rest.textContent = '';
  if (s.rest.length) {
    // The command about to run, marked: a whole quote when it is one.
    const [c, len] = firstchar(s.rest);
    const k = c === 0x28 ? quoteend(s.rest, 0) : Math.max(1, len);
    const m = document.createElement('mark');
    m.className = err ? 'now bad' : 'now';
    fill(m, s.rest.subarray(0, k), BOXCAP);
    rest.append(m);
    if (k < s.rest.length) fill(rest, s.rest.subarray(k), BOXCAP);
  } else if (fin) {
    rest.textContent = 'nothing: the run is over';
  }
  if (err) {
    const m = document.createElement('span');
    m.className = 'errmark';
    m.textContent = '◀ the run failed on this step';
    rest.prepend(m);
  }
  boxes(conts, $('contsempty'), s.conts, (i) => String(i + 1), false);
  drawwhat($('stepwhat'), whatstep(s, steps.cur));
  const pos = fin ? -1 : err && steps.erroff >= 0 ? steps.erroff : position(s);
  drawsrc(pos, err);
  $('srcnote').textContent = fin ? '' : pos >= 0 ? '(the command about to run is marked)' :
    '(the command about to run is not in the program as written: it comes from a value that ^ or * made)';
  // What standard output held before this step ran (after it, at the end).
  const o = s.o === undefined ? 0 : s.o;
  const pr = $('printed');
  pr.textContent = '';
  const upto = Math.min(o, panes.out.kept), tail = slicebytes(panes.out.chunks, Math.max(0, upto - BOXCAP), upto);
  if (upto > tail.length) pr.append(`… (${plural(upto - tail.length, 'byte')} before) `);
  fill(pr, tail, 0);
  $('sofar').textContent = `(${plural(o, 'byte')} of standard output${fin ? '' : ' before this step'})`;
}

export function stopplay() {
  if (steps.play) clearInterval(steps.play);
  steps.play = 0;
  const b = $('play');
  b.textContent = '▶ Play';
  b.setAttribute('aria-pressed', 'false');
}

export function startplay() {
  if (entries() < 2) return;
  if (steps.cur >= entries()) gostep(1);
  const b = $('play');
  b.textContent = '❚❚ Pause';
  b.setAttribute('aria-pressed', 'true');
  steps.play = setInterval(() => {
    if (steps.cur >= entries()) { stopplay(); drawstep(); return; }
    gostep(steps.cur + 1);
    const s = entry(steps.cur);
    if (s && !s.fin && steps.bps.size && steps.bps.has(position(s))) {
      stopplay();
      $('bpinfo').textContent = `Paused at the breakpoint, step ${steps.cur.toLocaleString('en')}.`;
    }
  }, parseInt($('speed').value, 10) || 333);
}

export function togglebp(b) {
  if (steps.bps.has(b)) steps.bps.delete(b); else steps.bps.add(b);
  $('bpinfo').textContent = steps.bps.size ? `${plural(steps.bps.size, 'breakpoint')}: Play pauses when the marked character is about to run.` :
    'Click a character of the program below to stop there (or, in it, the arrow keys and Enter).';
  drawstep();
}

// The keyboard's cursor in the program, drawn while the program has the
// focus (in place: redrawing would take a click's target away).
function markcursor() {
  const el = $('src');
  for (const sp of el.querySelectorAll('.cursor')) sp.classList.remove('cursor');
  const sp = document.activeElement === el && el.querySelector(`[data-b="${steps.cursor}"]`);
  if (sp) sp.classList.add('cursor');
}

export function stepinit(share) {
  $('steplink').addEventListener('click', share);
  $('first').addEventListener('click', () => gostep(1));
  $('prev').addEventListener('click', () => gostep(steps.cur - 1));
  $('next').addEventListener('click', () => gostep(steps.cur + 1));
  $('last').addEventListener('click', () => gostep(entries()));
  $('slider').addEventListener('input', (e) => gostep(parseInt(e.target.value, 10)));
  $('play').addEventListener('click', () => { if (steps.play) stopplay(); else startplay(); });
  $('speed').addEventListener('change', () => { if (steps.play) { stopplay(); startplay(); } });
  $('src').addEventListener('focus', markcursor);
  $('src').addEventListener('blur', markcursor);
  $('src').addEventListener('click', (e) => {
    const sp = e.target.closest('[data-b]');
    if (sp) togglebp(parseInt(sp.dataset.b, 10));
  });
  $('stepview').addEventListener('keydown', (e) => {
    if (e.target.id === 'slider' || e.target.tagName === 'SELECT') return;   // they have their own arrow keys
    if (e.key === 'ArrowLeft') { e.preventDefault(); gostep(steps.cur - 1); }
    else if (e.key === 'ArrowRight') { e.preventDefault(); gostep(steps.cur + 1); }
  });
  // From the keyboard, the program has a cursor of its own: the arrow keys
  // (and Home, End) move it from character to character, Enter or B sets or
  // clears a breakpoint there. It starts on the command about to run.
  $('src').addEventListener('keydown', (e) => {
    const src = run ? run.prog : lastprog;
    if (!src || !src.length || e.ctrlKey || e.metaKey || e.altKey) return;
    const [from, to] = steps.win;
    let c = steps.cursor;
    if (c < from || c >= to) {
      const s = entry(steps.cur), p = s && !s.fin ? position(s) : -1;
      c = p >= from && p < to ? p : from;
    }
    const back = (i) => { i--; while (i > from && (src[i] & 0xc0) === 0x80) i--; return Math.max(from, i); };
    const fwd = (i) => { const n = i + Math.max(1, firstchar(src, i)[1]); return n < to ? n : i; };
    if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') c = back(c);
    else if (e.key === 'ArrowRight' || e.key === 'ArrowDown') c = fwd(c);
    else if (e.key === 'Home') c = from;
    else if (e.key === 'End') { while (fwd(c) !== c) c = fwd(c); }
    else if (e.key === 'Enter' || e.key === 'b' || e.key === 'B') {
      e.preventDefault();
      e.stopPropagation();
      steps.cursor = c;
      togglebp(c);
      return;
    } else return;
    e.preventDefault();
    e.stopPropagation();
    steps.cursor = c;
    const [ch] = firstchar(src, c);
    $('bpinfo').textContent = `At byte ${(c + 1).toLocaleString('en')}, ${ch < 0 ? 'a byte that is no character' : charname(ch)}` +
      `${steps.bps.has(c) ? ' (a breakpoint)' : ''}: Enter sets or clears a breakpoint here.`;
    markcursor();
  });
}
