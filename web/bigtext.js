// The editor's text as a whole, and the parts a long program is edited in.
// The browser lays out and reshapes all of a textarea's text at each key:
// with 1.5 MB in it, a key took 120 ms and more, Enter up to 700. So a
// program of more than WHOLE characters is edited a part at a time: the
// textarea holds one part of about PART characters, the text before and
// after it waits here, and buttons move to the part before or after. The
// program is always the three together: whatever reads or sets it goes
// through text() and settext(), not the textarea's value.
import { $, plural } from './text.js';

export const WHOLE = 1 << 18;   // characters of the longest program edited all at once
const PART = 1 << 16;           // characters of a part, about
const REPART = 1 << 18;         // characters of a part (pasted into) cut anew around the caret

let head = '', tail = '';

export function text() {
  const v = $('program').value;
  return head || tail ? head + v + tail : v;
}

export const parted = () => !!(head || tail);

export const textlength = () => head.length + $('program').value.length + tail.length;

const low = (c) => c >= 0xdc00 && c <= 0xdfff;

// Where the part that begins at a ends: PART characters on, or just after a
// newline in the second half of that, and never between the two halves of
// a surrogate pair.
function partend(s, a) {
  let b = Math.min(s.length, a + PART);
  if (b >= s.length) return s.length;
  const nl = s.lastIndexOf('\n', b - 1);
  if (nl >= a + PART / 2) return nl + 1;
  if (low(s.charCodeAt(b))) b++;
  return b;
}

// Where a part that ends at b (or holds b near its end) begins, by the same
// rules read backwards.
function partstart(s, b) {
  let a = Math.max(0, b - PART);
  if (a === 0) return 0;
  const nl = s.indexOf('\n', a);
  if (nl >= 0 && nl < b - PART / 2) return nl + 1;
  if (low(s.charCodeAt(a))) a++;
  return a;
}

// Puts s in the editor with [a, b) of it in the textarea.
function show(s, a, b) {
  head = s.slice(0, a);
  tail = s.slice(b);
  $('program').value = s.slice(a, b);
  partinfo();
}

// Replaces the whole text. The textarea would turn CR LF and CR into LF;
// so does the text it does not hold.
export function settext(s) {
  s = s.replace(/\r\n?/g, '\n');
  if (s.length <= WHOLE) {
    head = tail = '';
    $('program').value = s;
    partinfo();
  } else {
    show(s, 0, partend(s, 0));
  }
}

// Selects [i, j) of the whole text, in the part that holds it.
export function selecttext(i, j) {
  const ed = $('program');
  if (head || tail) {
    const s = text();
    if (i < head.length || j > head.length + ed.value.length) {
      const a = partstart(s, Math.min(s.length, i + PART / 2));
      show(s, Math.min(a, i), Math.max(j, partend(s, Math.min(a, i))));
    }
  }
  ed.focus();
  ed.setSelectionRange(i - head.length, j - head.length);
}

// The part before or after the one in the textarea (step -1 or 1).
function move(step) {
  const ed = $('program'), s = text();
  if (step < 0 && head) {
    const b = head.length;
    show(s, partstart(s, b), b);
    ed.focus();
    ed.setSelectionRange(ed.value.length, ed.value.length);
    ed.scrollTop = ed.scrollHeight;
  } else if (step > 0 && tail) {
    const a = s.length - tail.length;
    show(s, a, partend(s, a));
    ed.focus();
    ed.setSelectionRange(0, 0);
    ed.scrollTop = 0;
  }
}

// What the bar over a long program's editor says: which part is in it.
export function partinfo() {
  const bar = $('partbar'), on = !!(head || tail);
  bar.hidden = !on;
  if (!on) return;
  const n = $('program').value.length, all = head.length + n + tail.length;
  $('partinfo').textContent = `Characters ${(head.length + 1).toLocaleString('en')}–` +
    `${(head.length + n).toLocaleString('en')} of ${plural(all, 'character')} are in the editor: a program ` +
    'this long is edited a part at a time, so that typing stays quick (select all, undo and find work in the ' +
    'part). Run, Save file and Share take the whole program.';
  $('partprev').disabled = !head;
  $('partnext').disabled = !tail;
}

// An edit. One that a script made by setting the value (an input event the
// browser did not send) puts a whole text in the textarea; a paste that
// makes the part long has it cut in parts again, around the caret.
export function textinput(e) {
  const ed = $('program');
  if (!e.isTrusted) {
    head = tail = '';
    if (ed.value.length > WHOLE) settext(ed.value);
    else partinfo();
    return;
  }
  if (ed.value.length <= ((head || tail) ? REPART : WHOLE)) return;
  const s = text(), i = head.length + ed.selectionStart;
  const a = partstart(s, Math.min(s.length, i + PART / 2));
  show(s, Math.min(a, i), Math.max(i, partend(s, Math.min(a, i))));
  ed.setSelectionRange(i - head.length, i - head.length);
}

// Moving by key from one part into the next: an arrow key, Page Up or Page
// Down at the edge of a part goes on into the part beyond, the key then
// acting there (a selection stays in its part); Ctrl+Home and Ctrl+End go
// to the program's start and end.
function key(e) {
  const ed = $('program'), at = ed.selectionStart;
  if (!(head || tail) || e.altKey || e.metaKey || e.shiftKey) return;
  if (e.ctrlKey && (e.key === 'Home' || e.key === 'End')) {
    const s = text(), end = e.key === 'End';
    if (end ? !tail : !head) return;
    e.preventDefault();
    if (end) show(s, partstart(s, s.length), s.length);
    else show(s, 0, partend(s, 0));
    ed.setSelectionRange(end ? ed.value.length : 0, end ? ed.value.length : 0);
    ed.scrollTop = end ? ed.scrollHeight : 0;
  } else if (e.ctrlKey || at !== ed.selectionEnd) {
    return;
  } else if (['ArrowRight', 'ArrowDown', 'PageDown'].includes(e.key) && at === ed.value.length) {
    move(1);
  } else if (['ArrowLeft', 'ArrowUp', 'PageUp'].includes(e.key) && at === 0) {
    move(-1);
  }
}

export function textinit() {
  $('partprev').addEventListener('click', () => move(-1));
  $('partnext').addEventListener('click', () => move(1));
  $('program').addEventListener('keydown', key);
}
