// The playground page: editor, settings, output panes and the step view, in
// front of a Web Worker that runs the interpreter (worker.js). The worker
// sends output as raw bytes; everything shown here is decoded by this file,
// so that no byte is dropped or altered on the way to the screen or to a
// download.
'use strict';

const CAP = 1 << 20;        // bytes of each stream shown in its pane
const KEEP = 256 << 20;     // bytes of each stream kept for the download
const BOXCAP = 4096;        // bytes of one value shown in the step view
const BOXES = 200;          // values of one stack shown in the step view
const $ = (id) => document.getElementById(id);
const enc = new TextEncoder();

// ---------------------------------------------------------------------------
// Decoding. The interpreter writes characters 0 to 0x7FFFFFFF in the one- to
// six-byte forms of UTF-8, so a stock TextDecoder would turn some of them into
// U+FFFD. This decoder emits runs of displayable text and, separately, escapes:
// \xHH for a control character below 0x80 or a byte that starts no valid
// sequence, \u{HEX} for a character that is not displayable text (controls,
// surrogates, noncharacters, invisible format marks, above U+10FFFF).

const MINCP = [0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000];

function hex(n, w) { return n.toString(16).toUpperCase().padStart(w, '0'); }

function hidden(c) {
  return (c < 0x20 && c !== 9 && c !== 10) || (c >= 0x7f && c <= 0x9f) ||
    (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff ||
    (c & 0xfffe) === 0xfffe || (c >= 0xfdd0 && c <= 0xfdef) ||
    c === 0xad || c === 0x34f || c === 0x61c || c === 0x180e ||
    (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
    (c >= 0x2060 && c <= 0x206f) || c === 0xfeff || (c >= 0xfff9 && c <= 0xfffb);
}

function esc(c) { return c < 0x80 ? '\\x' + hex(c, 2) : '\\u{' + hex(c, 1) + '}'; }

const utf8 = new TextDecoder();

// Decodes bytes, prefixed by any incomplete sequence left in d.pend by the
// previous chunk, calling put(text, isEscape) for each run. Unless final, an
// incomplete sequence at the end is kept in d.pend for the next chunk. A run
// of displayable characters is plain UTF-8, so the platform decodes it.
function decode(d, bytes, put, final) {
  let b = bytes;
  if (d.pend.length) {
    b = new Uint8Array(d.pend.length + bytes.length);
    b.set(d.pend);
    b.set(bytes, d.pend.length);
    d.pend = [];
  }
  const n = b.length;
  let i = 0, run = 0;
  const flush = () => { if (run < i) put(utf8.decode(b.subarray(run, i)), false); };
  const escape = (s, len) => { flush(); put(s, true); i += len; run = i; };
  while (i < n) {
    const c0 = b[i];
    if (c0 < 0x80) {
      if (hidden(c0)) escape(esc(c0), 1); else i++;
      continue;
    }
    const k = c0 >= 0xfc ? (c0 >= 0xfe ? -1 : 5) : c0 >= 0xf8 ? 4 : c0 >= 0xf0 ? 3 :
      c0 >= 0xe0 ? 2 : c0 >= 0xc0 ? 1 : -1;
    if (k < 0) { escape('\\x' + hex(c0, 2), 1); continue; }
    let c = c0 & (0x3f >> k), j = 1;
    for (; j <= k && i + j < n && (b[i + j] & 0xc0) === 0x80; j++) c = c * 64 + (b[i + j] & 0x3f);
    if (j <= k) {
      if (i + j === n && !final) { flush(); d.pend = Array.from(b.subarray(i)); return; }
      escape('\\x' + hex(c0, 2), 1);   // a cut sequence: show the lead, look again after it
      continue;
    }
    if (c < MINCP[k]) { for (let m = 0; m <= k; m++) escape('\\x' + hex(b[i], 2), 1); }
    else if (hidden(c)) escape(esc(c), k + 1);
    else i += k + 1;
  }
  flush();
}

// Appends decoded bytes to an element: text nodes and <span class="esc">.
function fill(el, bytes, max) {
  const frag = document.createDocumentFragment();
  const part = max && bytes.length > max ? bytes.subarray(0, max) : bytes;
  decode({ pend: [] }, part, (s, e) => {
    if (!e) { frag.append(s); return; }
    const sp = document.createElement('span');
    sp.className = 'esc';
    sp.textContent = s;
    frag.append(sp);
  }, true);
  if (part !== bytes) {
    const more = document.createElement('span');
    more.className = 'more';
    more.textContent = ` … ${(bytes.length - part.length).toLocaleString('en')} more bytes`;
    frag.append(more);
  }
  el.append(frag);
}

// The program text for an editor that cannot hold it exactly: escapes inline.
function escapedText(bytes) {
  let s = '';
  decode({ pend: [] }, bytes, (t) => { s += t; }, true);
  return s;
}

function same(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// Bytes [from, to) of a list of chunks.
function slicebytes(chunks, from, to) {
  const r = new Uint8Array(Math.max(0, to - from));
  let o = 0;
  for (const c of chunks) {
    if (o >= to) break;
    const a = Math.max(from, o), b = Math.min(to, o + c.length);
    if (a < b) r.set(c.subarray(a - o, b - o), a - from);
    o += c.length;
  }
  return r;
}

function concat(chunks) {
  let n = 0;
  for (const c of chunks) n += c.length;
  const r = new Uint8Array(n);
  let o = 0;
  for (const c of chunks) { r.set(c, o); o += c.length; }
  return r;
}

// ---------------------------------------------------------------------------
// Output panes. Each keeps every byte it receives (up to KEEP) for the
// download and the first CAP bytes on screen; the rest are counted. Decoded
// pieces wait in `queue` and reach the DOM once per animation frame.

function makepane(name, file) {
  return {
    el: $(name), count: $(name + 'count'), trunc: $(name + 'trunc'), file,
    chunks: [], kept: 0, total: 0, shown: 0, dec: { pend: [] }, queue: [], url: null,
    blk: null, blkn: 0, blkl: 0,
  };
}
const panes = { out: makepane('out', 'stdout.bin'), err: makepane('err', 'stderr.bin') };
let frame = 0;

function resetpane(p) {
  p.el.textContent = '';
  p.chunks = []; p.kept = p.total = p.shown = 0;
  p.dec = { pend: [] }; p.queue = [];
  p.blk = null; p.blkn = 0;
  if (p.url) URL.revokeObjectURL(p.url);
  p.url = null;
  p.trunc.hidden = true;
  p.trunc.textContent = '';
  p.count.textContent = '';
}

function addbytes(p, bytes) {
  p.total += bytes.length;
  if (p.kept < KEEP) {
    const part = bytes.length > KEEP - p.kept ? bytes.slice(0, KEEP - p.kept) : bytes;
    p.chunks.push(part);
    p.kept += part.length;
  }
  if (p.shown < CAP) {
    const part = bytes.length > CAP - p.shown ? bytes.subarray(0, CAP - p.shown) : bytes;
    p.shown += part.length;
    decode(p.dec, part, (s, e) => p.queue.push(e, s), false);
  }
  schedule();
}

function schedule() {
  if (!frame) frame = requestAnimationFrame(paint);
}

// A pane's text goes into blocks of about BLK characters, each ending at a
// line break where there is one. Appending to one long text would make the
// browser lay out the whole pane again on every frame (seconds for a MiB of
// short lines); appending a block lays out that block only, and a block out
// of sight is skipped (content-visibility), its height estimated from its
// lines until it is first drawn.
const BLK = 4096, BLKMAX = 16384;

function newblock(p) {
  p.blk = document.createElement('span');
  p.blk.className = 'blk';
  p.blkn = 0;
  p.blkl = 1;
  return p.blk;
}

function sizeblock(p) {
  if (p.blk) p.blk.style.containIntrinsicSize = `auto ${(p.blkl * 1.45).toFixed(2)}em`;
}

function lines(text) {
  let n = 0;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) n++;
  return n;
}

function painttext(p, frag, text) {
  while (text) {
    if (!p.blk || p.blkn >= BLK) { sizeblock(p); frag.append(newblock(p)); }
    let cut = text.length;
    if (p.blkn + cut > BLK) {
      // Up to the first line break past BLK, if that is within BLKMAX.
      const nl = text.indexOf('\n', BLK - p.blkn - 1);
      cut = nl >= 0 && p.blkn + nl + 1 <= BLKMAX ? nl + 1 : Math.min(cut, BLKMAX - p.blkn);
    }
    const piece = cut === text.length ? text : text.slice(0, cut);
    p.blk.append(piece);
    p.blkn += cut;
    p.blkl += lines(piece);
    text = cut === text.length ? '' : text.slice(cut);
  }
  sizeblock(p);
}

function paint() {
  frame = 0;
  for (const p of Object.values(panes)) {
    if (p.queue.length) {
      // New blocks are gathered in a fragment; the open block grows in place.
      const frag = document.createDocumentFragment();
      let text = '';
      for (let i = 0; i < p.queue.length; i += 2) {
        if (!p.queue[i]) { text += p.queue[i + 1]; continue; }
        if (text) { painttext(p, frag, text); text = ''; }
        if (!p.blk || p.blkn >= BLKMAX) { sizeblock(p); frag.append(newblock(p)); }
        const sp = document.createElement('span');
        sp.className = 'esc';
        sp.textContent = p.queue[i + 1];
        p.blk.append(sp);
        p.blkn += sp.textContent.length;
      }
      if (text) painttext(p, frag, text);
      p.queue = [];
      p.el.append(frag);
    }
    p.count.textContent = p.total ? plural(p.total, 'byte') : '';
    if (p.total > CAP && p.trunc.hidden) {
      p.trunc.hidden = false;
      p.trunc.textContent = 'truncated: more output than the pane shows; still counting…';
    }
  }
  if (steps.dirty) drawstep();
}

// At the end of a run (or a stop): the last incomplete sequence is shown as
// bytes, and a truncated pane offers its exact bytes as a file.
function endpane(p) {
  if (p.total <= CAP) decode(p.dec, new Uint8Array(0), (s, e) => p.queue.push(e, s), true);
  paint();
  if (p.total <= CAP) return;
  p.url = URL.createObjectURL(new Blob(p.chunks, { type: 'application/octet-stream' }));
  p.trunc.hidden = false;
  p.trunc.textContent = '';
  const b = document.createElement('strong');
  b.textContent = 'truncated: ';
  const a = document.createElement('a');
  a.href = p.url;
  a.download = p.file;
  a.className = 'download';
  a.textContent = p.kept === p.total ? `download all ${plural(p.total, 'byte')}` :
    `download the first ${plural(p.kept, 'byte')}`;
  p.trunc.append(b, `showing the first ${plural(p.shown, 'byte')} of ${plural(p.total, 'byte')}; `, a);
}

function plural(n, w) { return `${n.toLocaleString('en')} ${w}${n === 1 ? '' : 's'}`; }

// ---------------------------------------------------------------------------
// Step view. Steps are kept as the worker sent them (bytes); only the step on
// screen is decoded and drawn, once per frame at most. Each step has the
// data stack (bottom first), the rest of the list that runs and the waiting
// continuations (next first); together, rest and continuations are all that
// is still to run, so while that is the end of the program as written, the
// command about to run is found in it. `o` is how many bytes of standard
// output were written before the step. After the last step of a run that
// ended well comes the final state, worked out from that step's command.

const steps = { list: [], cur: 0, errat: 0, dirty: false, note: '', fin: null, bps: new Set(), play: 0 };

function resetsteps(on) {
  stopplay();
  steps.list = []; steps.cur = 0; steps.errat = 0; steps.dirty = true; steps.note = ''; steps.fin = null;
  $('stepview').hidden = !on;
  $('stepnote').textContent = on ? 'recording…' : '';
}

function addstep(s) {
  steps.list.push(s);
  if (!steps.cur) steps.cur = 1;
  steps.dirty = true;
  schedule();
  if (run && run.stopcap && steps.list.length >= run.max) {
    halt(`Stopped: recording is full at ${plural(run.max, 'step')}, and the run was to end there.`);
  }
}

// Entries of the view: the steps, then the final state when known.
const entries = () => steps.list.length + (steps.fin ? 1 : 0);
const entry = (i) => i <= steps.list.length ? steps.list[i - 1] : steps.fin;

function gostep(i) {
  const n = entries();
  if (!n) return;
  steps.cur = Math.max(1, Math.min(n, i));
  drawstep();
}

const CMDS = new Set([0x28, 0x7e, 0x3a, 0x21, 0x2a, 0x61, 0x5e, 0x53]);

// Byte offset in the program of the command a step is about to run, or -1
// when what runs is not where it stands in the program as written (a value
// that ^ runs, text cut short in the recording).
function position(s) {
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

// The first character of bytes: [code point, length], or [-1, 1] for a
// byte that starts none.
function firstchar(b, i = 0) {
  const c0 = b[i];
  if (c0 === undefined) return [-1, 0];
  if (c0 < 0x80) return [c0, 1];
  const k = c0 >= 0xfe ? -1 : c0 >= 0xfc ? 5 : c0 >= 0xf8 ? 4 : c0 >= 0xf0 ? 3 : c0 >= 0xe0 ? 2 : c0 >= 0xc0 ? 1 : -1;
  if (k < 0 || i + k >= b.length) return [-1, 1];
  let c = c0 & (0x3f >> k);
  for (let j = 1; j <= k; j++) c = c * 64 + (b[i + j] & 0x3f);
  return [c, k + 1];
}

// The end (exclusive) of the quote that starts at b[i] = "(".
function quoteend(b, i) {
  for (let d = 0; i < b.length; i++) {
    if (b[i] === 0x28) d++;
    else if (b[i] === 0x29 && --d === 0) return i + 1;
  }
  return b.length;
}

const NAMES = ['NULL', 'START OF HEADING', 'START OF TEXT', 'END OF TEXT', 'END OF TRANSMISSION', 'ENQUIRY',
  'ACKNOWLEDGE', 'BELL', 'BACKSPACE', 'CHARACTER TABULATION', 'LINE FEED', 'LINE TABULATION', 'FORM FEED',
  'CARRIAGE RETURN', 'SHIFT OUT', 'SHIFT IN', 'DATA LINK ESCAPE', 'DEVICE CONTROL ONE', 'DEVICE CONTROL TWO',
  'DEVICE CONTROL THREE', 'DEVICE CONTROL FOUR', 'NEGATIVE ACKNOWLEDGE', 'SYNCHRONOUS IDLE',
  'END OF TRANSMISSION BLOCK', 'CANCEL', 'END OF MEDIUM', 'SUBSTITUTE', 'ESCAPE', 'INFORMATION SEPARATOR FOUR',
  'INFORMATION SEPARATOR THREE', 'INFORMATION SEPARATOR TWO', 'INFORMATION SEPARATOR ONE', 'SPACE'];
const MORENAMES = {
  0x7f: 'DELETE', 0xa0: 'NO-BREAK SPACE', 0xad: 'SOFT HYPHEN', 0x2002: 'EN SPACE', 0x2003: 'EM SPACE',
  0x2009: 'THIN SPACE', 0x200b: 'ZERO WIDTH SPACE', 0x200c: 'ZERO WIDTH NON-JOINER', 0x200d: 'ZERO WIDTH JOINER',
  0x2028: 'LINE SEPARATOR', 0x2029: 'PARAGRAPH SEPARATOR', 0x202f: 'NARROW NO-BREAK SPACE', 0x3000: 'IDEOGRAPHIC SPACE',
  0xfeff: 'ZERO WIDTH NO-BREAK SPACE', 0x2060: 'WORD JOINER',
};

// "U+0020 SPACE", "U+0062 'b'".
function charname(c) {
  const u = 'U+' + hex(c, 4);
  const n = c < NAMES.length ? NAMES[c] : MORENAMES[c];
  if (n) return `${u} ${n}`;
  if (hidden(c)) return u;
  return `${u} '${String.fromCodePoint(c)}'`;
}

// A value's text for a sentence: short, with what cannot be seen escaped.
function brief(b) {
  if (!b) return '?';
  let t = '';
  decode({ pend: [] }, b.length > 40 ? b.subarray(0, 40) : b, (x) => { t += x; }, true);
  return '(' + t + (b.length > 40 ? '…' : '') + ')';
}

// What the step's command does, in a few words.
function whatstep(s, i) {
  if (s === steps.fin) return 'After the last step: the run is over, and this is what it left.';
  const [c] = firstchar(s.rest);
  const st = s.stack, top = st[st.length - 1], below = st[st.length - 2];
  const next = steps.list[i];
  if (next && c !== 0x28 && next.stack.length === st.length && next.conts.length > s.conts.length &&
      next.stack.every((v, k) => same(v, st[k]))) {
    return 'A value joined by * or ^ starts to run: what comes after it waits as a continuation.';
  }
  const err = steps.errat === i;
  switch (c) {
    case 0x28: {
      const e = quoteend(s.rest, 0);
      return `( pushes the quoted text ${brief(s.rest.subarray(1, Math.max(1, e - 1)))} on the stack, unrun.`;
    }
    case 0x7e: return err ? '~ swap: fails, the stack holds fewer than two values.' : `~ swaps the top two values, ${brief(top)} and ${brief(below)}.`;
    case 0x3a: return err ? ': duplicate: fails, the stack is empty.' : `: duplicates the top value ${brief(top)}.`;
    case 0x21: return err ? '! drop: fails, the stack is empty.' : `! drops the top value ${brief(top)}.`;
    case 0x2a: return err ? '* join: fails, the stack holds fewer than two values.' : `* joins ${brief(top)} onto the end of ${brief(below)}.`;
    case 0x61: return err ? 'a enclose: fails, the stack is empty.' : `a encloses the top value ${brief(top)} in parentheses.`;
    case 0x5e: return err ? '^ run: fails, the stack is empty.' : `^ runs the top value ${brief(top)} in its place.`;
    case 0x53: return err ? 'S print: fails, the stack is empty.' : `S prints the top value ${brief(top)} and drops it.`;
    case -1: return 'An element with nothing in it runs.';
    default: return `Unknown command ${charname(c)}: the run stops here with an error.`;
  }
}

// The final state after the last step of a run that ended well: that step
// ran a single command (nothing was left to run after it), applied here to
// the recorded stack.
function finalstate(last, out) {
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
function boxes(ol, empty, vals, label, top) {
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
    const code = document.createElement('code');
    fill(code, v, BOXCAP);
    if (!v.length) code.classList.add('emptyval');
    li.append(tag, code);
    ol.append(li);
  }
  if (!top && n > k) more();
  empty.hidden = n > 0;
}

// The program as written, a window of it around the step's command, one
// span per character (its byte offset in data-b) for breakpoints.
const SRCWIN = 1200;
function drawsrc(pos, bad) {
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
  const now = $('srcnow');
  if (now) {
    const top = now.offsetTop - el.offsetTop;
    if (top < el.scrollTop || top > el.scrollTop + el.clientHeight - 20) el.scrollTop = Math.max(0, top - el.clientHeight / 2);
  }
}

function drawstep() {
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
  $('stepno').textContent = !n ? 'No steps' : fin ? `The end, after step ${steps.list.length.toLocaleString('en')}` :
    `Step ${(s.n || steps.cur).toLocaleString('en')} of ${steps.list.length.toLocaleString('en')}` + (err ? ' (error here)' : '');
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
  const h = s.stack.length;
  boxes(st, $('stackempty'), s.stack, (i) => i === h - 1 ? 'top' : i === 0 ? 'bottom' : String(i + 1), true);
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
  $('stepwhat').textContent = whatstep(s, steps.cur);
  const pos = fin ? -1 : position(s);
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

function stopplay() {
  if (steps.play) clearInterval(steps.play);
  steps.play = 0;
  const b = $('play');
  b.textContent = '▶ Play';
  b.setAttribute('aria-pressed', 'false');
}

function startplay() {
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

function togglebp(b) {
  if (steps.bps.has(b)) steps.bps.delete(b); else steps.bps.add(b);
  $('bpinfo').textContent = steps.bps.size ? `${plural(steps.bps.size, 'breakpoint')}: Play pauses when the marked character is about to run.` :
    'Click a character of the program below to stop there.';
  drawstep();
}

function stepinit() {
  $('first').addEventListener('click', () => gostep(1));
  $('prev').addEventListener('click', () => gostep(steps.cur - 1));
  $('next').addEventListener('click', () => gostep(steps.cur + 1));
  $('last').addEventListener('click', () => gostep(entries()));
  $('slider').addEventListener('input', (e) => gostep(parseInt(e.target.value, 10)));
  $('play').addEventListener('click', () => { if (steps.play) stopplay(); else startplay(); });
  $('speed').addEventListener('change', () => { if (steps.play) { stopplay(); startplay(); } });
  $('src').addEventListener('click', (e) => {
    const sp = e.target.closest('[data-b]');
    if (sp) togglebp(parseInt(sp.dataset.b, 10));
  });
  $('stepview').addEventListener('keydown', (e) => {
    if (e.target.id === 'slider' || e.target.tagName === 'SELECT') return;   // they have their own arrow keys
    if (e.key === 'ArrowLeft') { e.preventDefault(); gostep(steps.cur - 1); }
    else if (e.key === 'ArrowRight') { e.preventDefault(); gostep(steps.cur + 1); }
    else if (e.target.id === 'src' && (e.key === 'Enter' || e.key === 'b')) {
      // From the keyboard: a breakpoint on the command about to run.
      const s = entry(steps.cur), p = s && !s.fin ? position(s) : -1;
      if (p >= 0) { e.preventDefault(); togglebp(p); }
    }
  });
}

// ---------------------------------------------------------------------------
// The worker. Stop and the time limit terminate it and start a fresh one;
// output already received stays on screen.

let worker = null, ready = false, loaded = false, queued = null, run = null;

function startworker() {
  ready = false;
  worker = new Worker('worker.js');
  worker.onmessage = (e) => onmsg(e.data);
  worker.onerror = (e) => {
    e.preventDefault();
    if (run) endrun(null, 'The interpreter failed: ' + (e.message || 'unknown error'));
    else setstatus('The interpreter could not be loaded' + (e.message ? ': ' + e.message : '.'), 'bad');
  };
}

function onmsg(m) {
  switch (m.type) {
    case 'ready':
      ready = true;
      performance.mark('zorp-ready');
      if (queued) { const q = queued; queued = null; post(q); }
      else if (!loaded) setstatus('Ready.', '');
      loaded = true;
      break;
    case 'out': if (run) addbytes(panes.out, m.bytes); break;
    case 'err': if (run) addbytes(panes.err, m.bytes); break;
    case 'step': if (run) addstep(m); break;
    case 'steps': if (run) for (const s of m.steps) addstep(s); break;
    case 'done': if (run) endrun(m, null); break;
  }
}

function post(msg) {
  run.t0 = performance.now();
  const lim = parseFloat($('limit').value);
  const secs = lim > 0 ? Math.min(lim, 3600) : 10;
  run.timer = setTimeout(() => halt(`Stopped: the time limit of ${secs} s was reached.`), secs * 1000);
  setstatus('Running…', 'busy');
  worker.postMessage(msg);
}

function program() {
  return raw || enc.encode($('program').value);
}

let lastprog = null;   // the program of the last run, for the step view

function start() {
  if (run) halt('Stopped.');
  resetpane(panes.out);
  resetpane(panes.err);
  clearplace();
  const rec = $('steps').checked;
  resetsteps(rec);
  const max = Math.max(1, Math.min(1000000, parseInt($('maxsteps').value, 10) || 5000));
  const prog = program();
  const msg = {
    type: 'run', program: prog, mode: $('mode').value,
    level: parseInt($('level').value, 10) || 0, steps: rec, maxSteps: max,
  };
  run = { t0: 0, timer: 0, rec, max, prog, stopcap: rec && $('stopcap').checked };
  lastprog = prog;
  $('run').textContent = 'Run again';
  $('stop').disabled = false;
  if (ready) post(msg);
  else { queued = msg; setstatus('Waiting for the interpreter to load…', 'busy'); }
  // On a narrow screen the results are below the settings: bring them up.
  if (window.matchMedia('(max-width: 800px)').matches) $('status').scrollIntoView({ block: 'start' });
}

function endrun(m, fail) {
  const r = run;
  run = null;
  clearTimeout(r.timer);
  // Stop is disabled once the run is over: the focus goes to Run, not to
  // the top of the page.
  const had = document.activeElement === $('stop');
  $('stop').disabled = true;
  if (had) $('run').focus();
  endpane(panes.out);
  endpane(panes.err);
  const ms = r.t0 ? Math.round(performance.now() - r.t0) : 0;
  if (m) {
    performance.mark('zorp-result');
    const place = m.status ? locate(m.error, r, m) : null;
    const text = place && !place.reader ? ` (${place.what})` : m.error ? ` (${m.error.trim()})` : '';
    setstatus(`Exit status ${m.status}${text} · ${ms.toLocaleString('en')} ms`, m.status ? 'bad' : 'ok');
    if (place) showplace(place, r.prog);
    last = { status: m.status, error: m.error, steps: m.steps, stepsCapped: m.stepsCapped, place };
  } else {
    setstatus(fail, 'bad');
    last = { status: null, error: fail };
  }
  if (r.rec) {
    const got = steps.list.length;
    if (m && m.stepsCapped) {
      steps.note = `Only the first ${got.toLocaleString('en')}` +
        (m.steps > got ? ` of ${plural(m.steps, 'step')}` : ' steps') + ' are recorded ' +
        (got >= r.max ? `(the cap); raise "up to" to see more.` : '(the recorded texts reached their size limit).');
    } else if (m && m.status && !got) {
      steps.note = 'No step ran: the program failed before it started.';
    } else if (m) {
      steps.note = plural(got, 'step') + (m.status ? ' (the last one failed).' : ', then the final state.');
      if (m.status) steps.errat = got;
      else steps.fin = finalstate(steps.list[got - 1], panes.out.total);
      if (!m.status && !steps.fin) steps.note = plural(got, 'step') + '.';
    } else {
      steps.note = `The run was stopped after ${plural(got, 'recorded step')}.`;
    }
    drawstep();
  }
  ended++;
  const w = waiters;
  waiters = [];
  for (const ok of w) ok(window.playground.result());
}

// Ends the running program: the worker is thrown away and a new one loads.
function halt(why) {
  if (!run) return;
  worker.terminate();
  queued = null;
  startworker();
  endrun(null, why);
}

// ---------------------------------------------------------------------------
// Where a run failed. The exact message stays on standard error; from it and
// the program (and the failing step, when recorded) the page finds the
// character at fault: the reader goes through the program once, from the
// start, so the first place that breaks its rules is where it stopped.

function readerstop(b, error) {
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

function locate(error, r, m) {
  if (!error) return null;
  const b = r.prog;
  const unk = /^Attempt to execute unknown command (\d+)$/.exec(error.trim());
  if (unk) {
    const c = Number(unk[1]), what = `unknown command ${charname(c)}`;
    // The failing step, when it was recorded.
    const got = steps.list.length, s = steps.list[got - 1];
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

function clearplace() {
  const e = $('errplace');
  e.hidden = true;
  e.textContent = '';
}

function showplace(pl, prog) {
  const e = $('errplace');
  e.textContent = '';
  if (pl.pos < 0) {
    e.append(pl.runtime ? `The ${pl.what.split(' U+')[0]} is not in the program as written: it is in text the program built ` +
      'and ran. Tick Step view and run again to see the step.' : '');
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
      const ed = $('program');
      const i = new TextDecoder().decode(prog.subarray(0, pl.pos)).length;
      const j = new TextDecoder().decode(prog.subarray(0, pl.pos + pl.len)).length;
      ed.focus();
      ed.setSelectionRange(i, Math.max(j, i + (pl.len ? 1 : 0)));
    });
    e.append(' ', go);
  }
  e.hidden = false;
}

let last = null;

function setstatus(text, cls) {
  const s = $('status');
  s.textContent = text;
  s.className = 'status' + (cls ? ' ' + cls : '');
}

// ---------------------------------------------------------------------------
// The program. Normally the editor's text, as UTF-8. A program loaded from a
// link or an example that the editor cannot hold byte for byte (characters
// beyond U+10FFFF, surrogates, a carriage return, invalid bytes) is kept as
// `raw` bytes and runs exactly as loaded until the text is edited.

let raw = null;

function setprogram(bytes) {
  const ed = $('program');
  let text = null;
  try { text = new TextDecoder('utf-8', { fatal: true }).decode(bytes); } catch (e) { text = null; }
  if (text !== null) ed.value = text;
  if (text !== null && same(enc.encode(ed.value), bytes)) {
    raw = null;
  } else {
    raw = bytes;
    ed.value = escapedText(bytes);
  }
  showraw();
  proginfo();
}

function showraw() {
  const n = $('rawnote');
  n.hidden = !raw;
  if (raw) {
    n.textContent = `This program holds bytes the editor cannot keep as text; they are shown ` +
      `above as escapes. Run uses the exact ${plural(raw.length, 'byte')} as loaded; editing ` +
      `replaces them with the text in the editor.`;
  }
}

function proginfo() {
  const b = program();
  let s = plural(b.length, 'byte');
  if (b.length && b[b.length - 1] === 10) s += ' · ends with a newline';
  $('proginfo').textContent = s;
}

// ---------------------------------------------------------------------------
// Share links: #p=<program bytes, base64url>&m=<o|a>&d=<level>&t=<seconds>,
// with s=<step cap> when the step view is on (and c=1 to end the run at the
// cap). A long program goes as z=<its bytes deflated, base64url> instead
// of p when that is shorter; p is still read.

const LINKMAX = 2000000;   // characters of the longest link a browser opens (Chromium: 2 MiB)

function b64url(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function unb64url(s) {
  const b = atob(s.replace(/-/g, '+').replace(/_/g, '/'));
  const r = new Uint8Array(b.length);
  for (let i = 0; i < b.length; i++) r[i] = b.charCodeAt(i);
  return r;
}

async function squeeze(bytes, how) {
  const s = new Blob([bytes]).stream().pipeThrough(how === 'in' ? new CompressionStream('deflate-raw') : new DecompressionStream('deflate-raw'));
  return new Uint8Array(await new Response(s).arrayBuffer());
}

async function sharelink() {
  const q = new URLSearchParams();
  const prog = program();
  const plain = b64url(prog);
  let z = null;
  if (prog.length > 256 && typeof CompressionStream === 'function') {
    try { z = b64url(await squeeze(prog, 'in')); } catch (e) { z = null; }
  }
  if (z !== null && z.length < plain.length) q.set('z', z); else q.set('p', plain);
  q.set('m', $('mode').value);
  q.set('d', $('level').value);
  q.set('t', $('limit').value);
  if ($('steps').checked) q.set('s', $('maxsteps').value);
  if ($('steps').checked && $('stopcap').checked) q.set('c', '1');
  return location.href.replace(/#.*$/, '') + '#' + q.toString();
}

// Reads the address; resolves to whether it held a program.
async function fromhash() {
  const h = location.hash.replace(/^#/, '');
  if (!h) return false;
  const q = new URLSearchParams(h);
  if (q.get('m') === 'o' || q.get('m') === 'a') $('mode').value = q.get('m');
  if (/^[0-7]$/.test(q.get('d') || '')) $('level').value = q.get('d');
  if (parseFloat(q.get('t')) > 0) $('limit').value = String(parseFloat(q.get('t')));
  $('steps').checked = q.has('s');
  if (parseInt(q.get('s'), 10) > 0) $('maxsteps').value = parseInt(q.get('s'), 10);
  $('stopcap').checked = q.get('c') === '1';
  settings();
  if (!q.has('p') && !q.has('z')) return false;
  try {
    const bytes = q.has('z') ? await squeeze(unb64url(q.get('z')), 'out') : unb64url(q.get('p'));
    if (q.has('z') || q.get('p') !== b64url(program())) { setprogram(bytes); pristine = $('program').value; }
  } catch (e) {
    setstatus('The link holds no valid program.', 'bad');
    return false;
  }
  return true;
}

// Once a link has been opened or made, the address follows the program.
let linked = false, linkwait = 0, linkgen = 0;
function followlink() {
  if (!linked) return;
  clearTimeout(linkwait);
  linkwait = setTimeout(async () => {
    const g = ++linkgen, url = await sharelink();
    if (g === linkgen && url.length <= LINKMAX) history.replaceState(null, '', url);
  }, 300);
}

// ---------------------------------------------------------------------------
// The program and the settings are kept in localStorage as they change, and
// come back on the next visit (a link, when there is one, wins).

const STORE = 'zorp-playground';
let storewait = 0;

function keep() {
  clearTimeout(storewait);
  storewait = setTimeout(() => {
    const st = {
      program: raw ? null : $('program').value, raw: raw ? b64url(raw) : null,
      mode: $('mode').value, level: $('level').value, limit: $('limit').value,
      steps: $('steps').checked, maxsteps: $('maxsteps').value, stopcap: $('stopcap').checked,
    };
    try { localStorage.setItem(STORE, JSON.stringify(st)); } catch (e) { /* full or refused: nothing kept */ }
  }, 200);
  followlink();
}

function restore() {
  let st = null;
  try { st = JSON.parse(localStorage.getItem(STORE) || 'null'); } catch (e) { st = null; }
  if (!st || typeof st !== 'object') return;
  const pick = (id, v, ok) => { if (typeof v === 'string' && ok(v)) $(id).value = v; };
  pick('mode', st.mode, (v) => v === 'o' || v === 'a');
  pick('level', st.level, (v) => /^[0-7]$/.test(v));
  pick('limit', st.limit, (v) => v.length < 20);
  pick('maxsteps', st.maxsteps, (v) => v.length < 20);
  $('steps').checked = st.steps === true;
  $('stopcap').checked = st.stopcap === true;
  if (typeof st.raw === 'string') { try { setprogram(unb64url(st.raw)); } catch (e) { /* ignored */ } }
  else if (typeof st.program === 'string') $('program').value = st.program;
}

// ---------------------------------------------------------------------------
// Examples: examples/index.json lists the files in examples/, as names with
// or without ".ul", or as objects with a name and a file.

const about = new Map();   // example file: what it shows
const inline = new Map();  // examples given in the list itself, as text
let pristine = '';          // the editor's text as last loaded (an edit differs)

async function loadexamples() {
  const sel = $('example');
  let list;
  try {
    const r = await fetch('examples/index.json');
    if (!r.ok) throw new Error(r.status);
    list = await r.json();
  } catch (e) {
    sel.closest('label').hidden = true;
    return;
  }
  if (!Array.isArray(list)) list = list.examples || [];
  list.forEach((it, k) => {
    if (it && typeof it === 'object' && typeof it.program === 'string') inline.set('inline:' + k, it.program);
    const file = typeof it === 'string' ? (/\.ul$/.test(it) ? it : it + '.ul') : it.file || 'inline:' + k;
    const name = typeof it === 'string' ? it.replace(/\.ul$/, '') : (it.name || it.file.replace(/\.ul$/, ''));
    const o = document.createElement('option');
    o.value = file;
    o.textContent = name;
    if (it && it.about) about.set(file, String(it.about));
    sel.append(o);
  });
}

// Choosing an example: if the editor holds a program of one's own, ask
// first. The menu takes arrow keys as choices, so nothing is lost to a
// keypress; the example goes in as an edit, so undo brings the program back.
let asked = null;
function pickexample() {
  const file = $('example').value;
  const ab = $('exabout');
  ab.hidden = !about.has(file);
  ab.textContent = about.get(file) || '';
  if (!file) return;
  const ed = $('program');
  if (!raw && (ed.value === pristine || ed.value === '')) { loadexample(file, false); return; }
  asked = file;
  $('asktext').textContent = `Replace the program in the editor with the example ${$('example').selectedOptions[0].textContent}?`;
  $('ask').hidden = false;
}

function answer(yes) {
  const file = asked;
  asked = null;
  $('ask').hidden = true;
  if (yes && file) loadexample(file, true);
  else { $('example').value = ''; $('example').focus(); }
}

async function loadexample(file, focus) {
  try {
    let bytes;
    if (inline.has(file)) bytes = enc.encode(inline.get(file));
    else {
      const r = await fetch('examples/' + encodeURIComponent(file));
      if (!r.ok) throw new Error(`${r.status} ${r.statusText}`);
      bytes = new Uint8Array(await r.arrayBuffer());
    }
    const ed = $('program');
    let text = null;
    try { text = new TextDecoder('utf-8', { fatal: true }).decode(bytes); } catch (e) { text = null; }
    if (text !== null && !raw && same(enc.encode(text.replace(/\r\n?/g, '\n')), bytes)) {
      // As typing would: the editor's undo brings back what was there.
      ed.focus();
      ed.select();
      if (!document.execCommand('insertText', false, text) || ed.value !== text) ed.value = text;
      ed.setSelectionRange(0, 0);
      ed.scrollTop = 0;
      proginfo();
    } else {
      setprogram(bytes);
    }
    pristine = ed.value;
    keep();
    if (focus !== false) ed.focus();
  } catch (e) {
    setstatus(`Could not load the example ${file}: ${e.message}`, 'bad');
  }
}

// ---------------------------------------------------------------------------

const MODEHELP = {
  o: 'Underload: the eight commands of the reference.',
  a: 'Underlambda: this interpreter runs the same eight commands in both modes; the mode names the language the program is written in.',
};
const LEVELHELP = [
  'Level 0: no diagnostics; standard error shows only what ends a run.',
  'Level 1: also a warning on standard error when values are left on the stack at the end.',
  'Level 2: as 1, and the stack is released at the end (nothing else changes).',
  'Level 3: a trace line on standard error before every step (the stack, then everything still to run), the final stack at the end, and a newline on standard output after each S.',
  'Level 4: the same as level 3.',
  'Level 5: as 3, with internal sanity checks.',
  'Level 6: as 5, each printed element preceded by its reference count in brackets (in the output of S too), and a [free] line for each element released.',
  'Level 7: as 6, with a sentence for each move of the evaluator, and [z] marks where continuations are printed.',
];

// Keeps the help texts with the choices, and the step cap usable only with
// the step view (a field that is not used is not checked either).
function settings() {
  $('modehelp').textContent = MODEHELP[$('mode').value] || '';
  $('levelhelp').textContent = LEVELHELP[parseInt($('level').value, 10)] || '';
  $('maxsteps').disabled = $('stopcap').disabled = !$('steps').checked;
}

// Run, from the button or the keyboard: the settings are checked first, and
// a setting that is not valid is said in the status (the results of the
// last run are not the results of these settings).
function tryrun() {
  const f = $('controls');
  if (!f.checkValidity()) {
    const bad = f.querySelector(':invalid');
    const name = { limit: 'time limit', maxsteps: 'step cap' }[bad.id] || bad.id;
    setstatus(`Not run: the ${name} setting is not valid (${bad.validationMessage})`, 'bad');
    f.reportValidity();
    return;
  }
  start();
}

async function share() {
  const url = await sharelink();
  const box = $('sharebox'), f = $('sharelink'), msg = $('sharemsg');
  box.hidden = false;
  if (url.length > LINKMAX) {
    f.value = '';
    msg.textContent = `This program makes a link of ${url.length.toLocaleString('en')} characters, too long for a browser ` +
      `to open (at most about ${LINKMAX.toLocaleString('en')}). Save the program as a file instead.`;
    msg.classList.add('bad');
    return;
  }
  msg.classList.remove('bad');
  linked = true;
  history.replaceState(null, '', url);
  f.value = url;
  f.focus();
  f.select();
  let copied = false;
  try { await navigator.clipboard.writeText(url); copied = true; } catch (e) { copied = false; }
  msg.textContent = (copied ? 'Copied to the clipboard.' : 'Copy the link above.') +
    ' The address now follows the program as you edit it.';
}

async function init() {
  $('controls').addEventListener('submit', (e) => { e.preventDefault(); tryrun(); });
  $('run').addEventListener('click', (e) => { e.preventDefault(); tryrun(); });
  $('stop').addEventListener('click', () => halt('Stopped.'));
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); tryrun(); }
    else if (e.key === 'Escape' && run) { e.preventDefault(); halt('Stopped.'); }
  });
  $('program').addEventListener('input', () => {
    if (raw) { raw = null; showraw(); }
    proginfo();
    keep();
  });
  for (const id of ['mode', 'level', 'limit', 'steps', 'maxsteps', 'stopcap']) {
    $(id).addEventListener('input', () => { settings(); keep(); });
    $(id).addEventListener('change', () => { settings(); keep(); });
  }
  $('share').addEventListener('click', share);
  $('example').addEventListener('change', pickexample);
  $('askyes').addEventListener('click', () => answer(true));
  $('askno').addEventListener('click', () => answer(false));
  $('ask').addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); answer(false); } });
  stepinit();
  window.addEventListener('hashchange', async () => { if (await fromhash()) linked = true; });
  pristine = $('program').value;
  restore();
  if (await fromhash()) linked = true;
  settings();
  proginfo();
  loadexamples();
  startworker();
}

// For tests and the console. result(): what the last run received, the exact
// bytes of both streams (up to KEEP each) and the status (null if stopped).
// run(bytes, mode, level): loads the program as exact bytes, runs it as the
// Run button does, and resolves to result().
let waiters = [], ended = 0;
window.playground = {
  result: () => last && Object.assign({ out: concat(panes.out.chunks), err: concat(panes.err.chunks) }, last),
  run: (bytes, mode = 'o', level = 0) => new Promise((ok) => {
    setprogram(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes));
    $('mode').value = mode;
    $('level').value = String(level);
    $('steps').checked = false;
    start();
    waiters.push(ok);
  }),
  program: () => program(),
  ready: () => ready,
  running: () => !!run,
  ended: () => ended,   // runs finished or stopped so far
  steps: () => steps.list.length,
};

init();
