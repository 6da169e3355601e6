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
// screen is decoded and drawn, once per frame at most.

const steps = { list: [], cur: 0, errat: 0, dirty: false, note: '' };

function resetsteps(on) {
  steps.list = []; steps.cur = 0; steps.errat = 0; steps.dirty = true; steps.note = '';
  $('stepview').hidden = !on;
  $('stepnote').textContent = on ? 'recording…' : '';
}

function addstep(s) {
  steps.list.push(s);
  if (!steps.cur) steps.cur = 1;
  steps.dirty = true;
  schedule();
}

function gostep(i) {
  const n = steps.list.length;
  if (!n) return;
  steps.cur = Math.max(1, Math.min(n, i));
  drawstep();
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

function drawstep() {
  steps.dirty = false;
  const n = steps.list.length, s = steps.list[steps.cur - 1];
  const sl = $('slider');
  sl.max = Math.max(1, n);
  sl.value = steps.cur || 1;
  sl.disabled = n < 2;
  $('first').disabled = $('prev').disabled = steps.cur <= 1;
  $('next').disabled = $('last').disabled = steps.cur >= n;
  const err = steps.errat && steps.cur === steps.errat;
  $('stepno').textContent = n ? `Step ${(s.n || steps.cur).toLocaleString('en')} of ${n.toLocaleString('en')}` +
    (err ? ' (error here)' : '') : 'No steps';
  $('stepview').classList.toggle('errstep', !!err);
  $('stepcut').hidden = !(s && s.cut);
  $('stepnote').textContent = steps.note || (run ? 'recording…' : '');
  const st = $('stack'), rest = $('rest'), conts = $('conts');
  if (!s) {
    st.textContent = ''; rest.textContent = ''; conts.textContent = '';
    $('stackempty').hidden = $('contsempty').hidden = false;
    return;
  }
  const h = s.stack.length;
  boxes(st, $('stackempty'), s.stack, (i) => i === h - 1 ? 'top' : i === 0 ? 'bottom' : String(i + 1), true);
  rest.textContent = '';
  fill(rest, s.rest, BOXCAP);
  if (err) {
    const m = document.createElement('span');
    m.className = 'errmark';
    m.textContent = '◀ the run failed on this step';
    rest.prepend(m);
  }
  boxes(conts, $('contsempty'), s.conts, (i) => String(i + 1), false);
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
  const secs = lim > 0 ? lim : 10;
  run.timer = setTimeout(() => halt(`Stopped: the time limit of ${secs} s was reached.`), secs * 1000);
  setstatus('Running…', 'busy');
  worker.postMessage(msg);
}

function program() {
  return raw || enc.encode($('program').value);
}

function start() {
  if (run) halt('Stopped.');
  resetpane(panes.out);
  resetpane(panes.err);
  const rec = $('steps').checked;
  resetsteps(rec);
  const max = Math.max(1, Math.min(100000, parseInt($('maxsteps').value, 10) || 5000));
  const msg = {
    type: 'run', program: program(), mode: $('mode').value,
    level: parseInt($('level').value, 10) || 0, steps: rec, maxSteps: max,
  };
  run = { t0: 0, timer: 0, rec, max };
  $('run').textContent = 'Run again';
  $('stop').disabled = false;
  if (ready) post(msg);
  else { queued = msg; setstatus('Waiting for the interpreter to load…', 'busy'); }
}

function endrun(m, fail) {
  const r = run;
  run = null;
  clearTimeout(r.timer);
  $('stop').disabled = true;
  endpane(panes.out);
  endpane(panes.err);
  const ms = r.t0 ? Math.round(performance.now() - r.t0) : 0;
  if (m) {
    performance.mark('zorp-result');
    const text = m.error ? ` (${m.error.trim()})` : '';
    setstatus(`Exit status ${m.status}${text} · ${ms.toLocaleString('en')} ms`, m.status ? 'bad' : 'ok');
    last = { status: m.status, error: m.error, steps: m.steps, stepsCapped: m.stepsCapped };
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
      steps.note = plural(got, 'step') + (m.status ? ' (the last one failed).' : '.');
      if (m.status) steps.errat = got;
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
// with s=<step cap> when the step view is on.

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

function sharelink() {
  const q = new URLSearchParams();
  q.set('p', b64url(program()));
  q.set('m', $('mode').value);
  q.set('d', $('level').value);
  q.set('t', $('limit').value);
  if ($('steps').checked) q.set('s', $('maxsteps').value);
  return location.href.replace(/#.*$/, '') + '#' + q.toString();
}

function fromhash() {
  const h = location.hash.replace(/^#/, '');
  if (!h) return false;
  const q = new URLSearchParams(h);
  if (q.has('p')) {
    try { setprogram(unb64url(q.get('p'))); } catch (e) { setstatus('The link holds no valid program.', 'bad'); }
  }
  if (q.get('m') === 'o' || q.get('m') === 'a') $('mode').value = q.get('m');
  if (/^[0-7]$/.test(q.get('d') || '')) $('level').value = q.get('d');
  if (parseFloat(q.get('t')) > 0) $('limit').value = q.get('t');
  $('steps').checked = q.has('s');
  if (parseInt(q.get('s'), 10) > 0) $('maxsteps').value = parseInt(q.get('s'), 10);
  return q.has('p');
}

// ---------------------------------------------------------------------------
// Examples: examples/index.json lists the files in examples/, as names with
// or without ".ul", or as objects with a name and a file.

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
  for (const it of list) {
    const file = typeof it === 'string' ? (/\.ul$/.test(it) ? it : it + '.ul') : it.file;
    const name = typeof it === 'string' ? it.replace(/\.ul$/, '') : (it.name || it.file.replace(/\.ul$/, ''));
    const o = document.createElement('option');
    o.value = file;
    o.textContent = name;
    sel.append(o);
  }
}

async function pickexample() {
  const file = $('example').value;
  if (!file) return;
  try {
    const r = await fetch('examples/' + encodeURIComponent(file));
    if (!r.ok) throw new Error(`${r.status} ${r.statusText}`);
    setprogram(new Uint8Array(await r.arrayBuffer()));
    $('program').focus();
  } catch (e) {
    setstatus(`Could not load the example ${file}: ${e.message}`, 'bad');
  }
}

// ---------------------------------------------------------------------------

function init() {
  $('controls').addEventListener('submit', (e) => { e.preventDefault(); start(); });
  $('stop').addEventListener('click', () => halt('Stopped.'));
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); start(); }
    else if (e.key === 'Escape' && run) { e.preventDefault(); halt('Stopped.'); }
  });
  $('program').addEventListener('input', () => {
    if (raw) { raw = null; showraw(); }
    proginfo();
  });
  $('share').addEventListener('click', async () => {
    const url = sharelink();
    history.replaceState(null, '', url);
    const box = $('sharebox'), f = $('sharelink');
    box.hidden = false;
    f.value = url;
    f.focus();
    f.select();
    let copied = false;
    try { await navigator.clipboard.writeText(url); copied = true; } catch (e) { copied = false; }
    $('sharemsg').textContent = copied ? 'Copied to the clipboard.' : 'Copy the link above.';
  });
  $('example').addEventListener('change', pickexample);
  $('first').addEventListener('click', () => gostep(1));
  $('prev').addEventListener('click', () => gostep(steps.cur - 1));
  $('next').addEventListener('click', () => gostep(steps.cur + 1));
  $('last').addEventListener('click', () => gostep(steps.list.length));
  $('slider').addEventListener('input', (e) => gostep(parseInt(e.target.value, 10)));
  $('stepview').addEventListener('keydown', (e) => {
    if (e.target.id === 'slider') return;   // the slider has its own arrow keys
    if (e.key === 'ArrowLeft') { e.preventDefault(); gostep(steps.cur - 1); }
    else if (e.key === 'ArrowRight') { e.preventDefault(); gostep(steps.cur + 1); }
  });
  window.addEventListener('hashchange', fromhash);
  fromhash();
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
