// The editor and what keeps its work: the program as bytes (the editor's
// text, or exact bytes it cannot hold), local storage of the program and the
// settings, and the examples menu, which asks before it replaces a program
// of one's own.
import { $, enc, escapedText, plural, same } from './text.js';
import { setstatus } from './runs.js';
import { b64url, followlink, unb64url } from './share.js';

// The program. Normally the editor's text, as UTF-8. A program loaded from a
// link or an example that the editor cannot hold byte for byte (characters
// beyond U+10FFFF, surrogates, a carriage return, invalid bytes) is kept as
// `raw` bytes and runs exactly as loaded until the text is edited.

export let raw = null;

export function setprogram(bytes) {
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

export function showraw() {
  const n = $('rawnote');
  n.hidden = !raw;
  if (raw) {
    n.textContent = `This program holds bytes the editor cannot keep as text; they are shown ` +
      `above as escapes. Run uses the exact ${plural(raw.length, 'byte')} as loaded; editing ` +
      `replaces them with the text in the editor.`;
  }
}

export function proginfo() {
  const b = program();
  let s = plural(b.length, 'byte');
  if (b.length && b[b.length - 1] === 10) s += ' · ends with a newline';
  $('proginfo').textContent = s;
}

export function program() {
  return raw || enc.encode($('program').value);
}

// An edit: bytes the editor could not hold give way to its text.
export function editorinit() {
  $('program').addEventListener('input', () => {
    if (raw) { raw = null; showraw(); }
    proginfo();
    keep();
  });
}

// The program and the settings are kept in localStorage as they change, and
// come back on the next visit (a link, when there is one, wins).

export const STORE = 'zorp-playground';
export let storewait = 0;

export function keep() {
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

export function restore() {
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
export let asked = null;
export function pickexample() {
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

export function answer(yes) {
  const file = asked;
  asked = null;
  $('ask').hidden = true;
  if (yes && file) loadexample(file, true);
  else { $('example').value = ''; $('example').focus(); }
}

export async function loadexample(file, focus) {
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
