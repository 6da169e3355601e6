// The editor and what keeps its work: the program as bytes (the editor's
// text, or exact bytes it cannot hold), local storage of the program and the
// settings, and the examples menu, which asks before it replaces a program
// of one's own.
import { $, EMBED, enc, escapedText, plural, same } from './text.js';
import { halt, run, setstatus } from './runs.js';
import { b64url, followlink, fulllink, unb64url } from './share.js';
import { WHOLE, partinfo, parted, settext, text, textinit, textinput, textlength } from './bigtext.js';

// The program. Normally the editor's text, as UTF-8. A program loaded from a
// link or an example that the editor cannot hold byte for byte (characters
// beyond U+10FFFF, surrogates, a carriage return, invalid bytes) is kept as
// `raw` bytes and runs exactly as loaded until the text is edited.

export let raw = null;

export function setprogram(bytes) {
  let t = null;
  try { t = new TextDecoder('utf-8', { fatal: true }).decode(bytes); } catch (e) { t = null; }
  if (t !== null) settext(t);
  if (t !== null && same(enc.encode(text()), bytes)) {
    raw = null;
  } else {
    raw = bytes;
    settext(escapedText(bytes));
  }
  showraw();
  proginfo();
}

export function showraw() {
  const n = $('rawnote');
  n.hidden = !raw;
  if (raw) {
    n.textContent = `This program holds bytes the editor cannot keep as text; they are shown ` +
      `above as escapes. Run uses the exact ${plural(raw.length, 'byte')} as loaded; editing ` +
      `replaces them with the text in the editor.`;
  }
}

// The program's size in bytes. A long program is counted after a pause in
// typing: encoding a MiB at every key would slow typing down.
let infowait = 0;
export function proginfo() {
  clearTimeout(infowait);
  infowait = 0;
  const b = program();
  let s = plural(b.length, 'byte');
  if (b.length && b[b.length - 1] === 10) s += ' · ends with a newline';
  $('proginfo').textContent = s;
  partinfo();
}

function proginfosoon() {
  if ((raw ? raw.length : textlength()) <= BIG) { proginfo(); return; }
  clearTimeout(infowait);
  infowait = setTimeout(proginfo, 300);
}

export function program() {
  return raw || enc.encode(text());
}

// An edit: bytes the editor could not hold give way to its text.
export function editorinit() {
  textinit();
  $('program').addEventListener('input', (e) => {
    textinput(e);
    if (raw) { raw = null; showraw(); }
    proginfosoon();
    keep();
  });
  $('savefile').addEventListener('click', savefile);
  $('openfile').addEventListener('click', () => $('filepick').click());
  $('filepick').addEventListener('change', (e) => {
    const f = e.target.files && e.target.files[0];
    e.target.value = '';
    if (f) openfile(f);
  });
}

// The program and the settings are kept as they change: in this tab's
// session storage, so that each tab gets its own work back on a reload, and
// in local storage, for the next visit in a new tab. A link opened in a new
// tab brings its own program, and a program not edited since it was loaded
// never takes the place of work of one's own in local storage; a link
// opened over work in this tab asks first. A short program is saved
// at each change; a long one after a pause in typing, so that typing stays
// quick; and whatever waits is saved when the page is left (pagehide, or
// hidden on a phone). Storage that refuses the program is said so.

const STORE = 'zorp-playground', REFUSED = 'zorp-playground-refused';
const BIG = 1 << 16;   // characters of a program saved after a pause
let storewait = 0;

// A storage area, or null where the browser gives none (blocked cookies).
function area(kind) {
  try { return window[kind] || null; } catch (e) { return null; }
}

export function savenow() {
  clearTimeout(storewait);
  storewait = 0;
  const st = JSON.stringify({
    program: raw ? null : text(), raw: raw ? b64url(raw) : null, own: unsaved(),
    mode: $('mode').value, level: $('level').value, limit: $('limit').value,
    steps: $('steps').checked, maxsteps: $('maxsteps').value, stopcap: $('stopcap').checked,
  });
  let refused = null;
  for (const kind of ['sessionStorage', 'localStorage']) {
    const s = area(kind);
    try {
      if (!s) throw new Error('no storage');
      if (kind === 'localStorage' && !unsaved() && ownwork(s)) continue;
      s.setItem(STORE, st);
      s.removeItem(REFUSED);
    } catch (e) {
      refused = e;
      // What is left there is older work: it must not come back as if it
      // were this one.
      try { s.setItem(REFUSED, String(program().length)); } catch (e2) { /* nothing more to do */ }
    }
  }
  const n = $('savenote');
  n.hidden = !refused;
  n.textContent = refused ? `This browser did not keep the program (${plural(program().length, 'byte')}): ` +
    `its storage refused it${refused.name && refused.name !== 'Error' ? ` (${refused.name})` : ''}, so it would ` +
    'not come back after a reload. Save it as a file to keep it.' : '';
}

// Whether a storage area holds work of one's own.
function ownwork(s) {
  try { return JSON.parse(s.getItem(STORE) || 'null').own === true; } catch (e) { return false; }
}

export function keep() {
  if (EMBED) { fulllink(); followlink(); return; }
  clearTimeout(storewait);
  if ((raw ? raw.length : textlength()) <= BIG) savenow();
  else storewait = setTimeout(savenow, 1000);
  followlink();
}

// This tab's work, else (unless the address brings a program) the last
// work of any tab.
export function restore(tabonly) {
  if (EMBED) return;
  let st = null, refused = null;
  for (const kind of tabonly ? ['sessionStorage'] : ['sessionStorage', 'localStorage']) {
    const s = area(kind);
    try {
      st = s && JSON.parse(s.getItem(STORE) || 'null');
      refused = s && s.getItem(REFUSED);
    } catch (e) { st = null; }
    if (st && typeof st === 'object') break;
  }
  if (!st || typeof st !== 'object') return;
  const pick = (id, v, ok) => { if (typeof v === 'string' && ok(v)) $(id).value = v; };
  pick('mode', st.mode, (v) => v === 'o' || v === 'a');
  pick('level', st.level, (v) => /^[0-7]$/.test(v));
  pick('limit', st.limit, (v) => v.length < 20);
  pick('maxsteps', st.maxsteps, (v) => v.length < 20);
  $('steps').checked = st.steps === true;
  $('stopcap').checked = st.stopcap === true;
  if (typeof st.raw === 'string') { try { setprogram(unb64url(st.raw)); } catch (e) { /* ignored */ } }
  else if (typeof st.program === 'string') settext(st.program);
  // A program that was loaded and never edited is no work of one's own.
  if (st.own === false) pristine = text();
  if (refused) {
    const n = $('savenote');
    n.hidden = false;
    n.textContent = `This is an older program: the last one (${plural(Number(refused) || 0, 'byte')}) was more than ` +
      'this browser would keep.';
  }
}

// Leaving the page saves what waits.
addEventListener('pagehide', () => { if (storewait) savenow(); });
document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden' && storewait) savenow(); });

// Save file: the program's exact bytes. Open file: a file's exact bytes,
// held as bytes where the editor cannot hold them as text.
function savefile() {
  const url = URL.createObjectURL(new Blob([program()], { type: 'application/octet-stream' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = 'program.ul';
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

async function openfile(file) {
  let bytes;
  try { bytes = new Uint8Array(await file.arrayBuffer()); } catch (e) {
    setstatus(`Could not read the file ${file.name}: ${e.message}`, 'bad');
    return;
  }
  const load = () => {
    setprogram(bytes);
    pristine = text();
    keep();
    $('program').focus();
  };
  if (unsaved() && !same(bytes, program())) ask(`Replace the program in the editor with the file ${file.name}?`, load);
  else load();
}

// Whether the editor holds work of one's own: edited since it was last
// loaded (bytes the editor cannot hold count as such).
export function unsaved() {
  if (EMBED) return false;
  const v = text();
  return !!raw || (v !== pristine && v !== '');
}

// Asks before something replaces the program: yes() if so, else no(). The
// question takes the focus (on the answer that keeps the work), Esc keeps
// the work too, and the focus goes back where it was.
let asking = null;
export function ask(text, yes, no) {
  asking = { yes, no, back: document.activeElement };
  $('asktext').textContent = text;
  $('ask').hidden = false;
  $('askno').focus();
}

export function answer(ok) {
  const a = asking;
  asking = null;
  $('ask').hidden = true;
  if (!a) return;
  if (a.back && a.back.isConnected && a.back !== document.body) a.back.focus();
  if (ok) a.yes(); else if (a.no) a.no();
}

// Examples: examples/index.json lists the files in examples/, as names with
// or without ".ul", or as objects with a name and a file.

export const about = new Map();   // example file: what it shows
export const inline = new Map();  // examples given in the list itself, as text
export let pristine = '';          // the editor's text as last loaded (an edit differs)
export function setpristine(text) { pristine = text; }

export async function loadexamples() {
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
export function pickexample() {
  const file = $('example').value;
  const ab = $('exabout');
  ab.hidden = !about.has(file);
  ab.textContent = about.get(file) || '';
  if (!file) return;
  if (!unsaved()) { loadexample(file, false); return; }
  ask(`Replace the program in the editor with the example ${$('example').selectedOptions[0].textContent}?`,
    () => loadexample(file, true), () => { $('example').value = ''; $('example').focus(); });
}

export async function loadexample(file, focus) {
  // The run of the program it replaces ends first.
  if (run) halt('Stopped: an example took the place of the program.');
  try {
    let bytes;
    if (inline.has(file)) bytes = enc.encode(inline.get(file));
    else {
      const r = await fetch('examples/' + encodeURIComponent(file));
      if (!r.ok) throw new Error(`${r.status} ${r.statusText}`);
      bytes = new Uint8Array(await r.arrayBuffer());
    }
    const ed = $('program');
    let t = null;
    try { t = new TextDecoder('utf-8', { fatal: true }).decode(bytes); } catch (e) { t = null; }
    if (t !== null && !raw && !parted() && t.length <= WHOLE && same(enc.encode(t.replace(/\r\n?/g, '\n')), bytes)) {
      // As typing would: the editor's undo brings back what was there.
      ed.focus();
      ed.select();
      if (!document.execCommand('insertText', false, t) || ed.value !== t) ed.value = t;
      ed.setSelectionRange(0, 0);
      ed.scrollTop = 0;
      proginfo();
    } else {
      setprogram(bytes);
    }
    pristine = text();
    keep();
    if (focus !== false) ed.focus();
  } catch (e) {
    setstatus(`Could not load the example ${file}: ${e.message}`, 'bad');
  }
}
