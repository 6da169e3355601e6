// Bytes as the page shows them. The interpreter's output is bytes; this
// module turns them into text and escapes for the screen without dropping
// or altering one (decode, fill), names characters for sentences, and holds
// the small byte helpers the other modules share.

export const $ = (id) => document.getElementById(id);

// The page embedded in another (embed.html): it keeps nothing in storage,
// asks nothing, and offers the program to the full playground instead.
export const EMBED = document.documentElement.dataset.embed === '1';
export const enc = new TextEncoder();

// Decoding. The interpreter writes characters 0 to 0x7FFFFFFF in the one- to
// six-byte forms of UTF-8, so a stock TextDecoder would turn some of them into
// U+FFFD. This decoder emits runs of displayable text and, separately, escapes:
// \xHH for a control character below 0x80 or a byte that starts no valid
// sequence, \u{HEX} for a character that is not displayable text (controls,
// surrogates, noncharacters, invisible format marks, above U+10FFFF).

export const MINCP = [0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000];

export function hex(n, w) { return n.toString(16).toUpperCase().padStart(w, '0'); }

export function hidden(c) {
  return (c < 0x20 && c !== 9 && c !== 10) || (c >= 0x7f && c <= 0x9f) ||
    (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff ||
    (c & 0xfffe) === 0xfffe || (c >= 0xfdd0 && c <= 0xfdef) ||
    c === 0xad || c === 0x34f || c === 0x61c || c === 0x180e ||
    (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
    (c >= 0x2060 && c <= 0x206f) || c === 0xfeff || (c >= 0xfff9 && c <= 0xfffb);
}

export function esc(c) { return c < 0x80 ? '\\x' + hex(c, 2) : '\\u{' + hex(c, 1) + '}'; }

export const utf8 = new TextDecoder();

// Decodes bytes, prefixed by any incomplete sequence left in d.pend by the
// previous chunk, calling put(text, isEscape) for each run. Unless final, an
// incomplete sequence at the end is kept in d.pend for the next chunk. A run
// of displayable characters is plain UTF-8, so the platform decodes it.
export function decode(d, bytes, put, final) {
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
export function fill(el, bytes, max) {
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
export function escapedText(bytes) {
  let s = '';
  decode({ pend: [] }, bytes, (t) => { s += t; }, true);
  return s;
}

export function same(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// Bytes [from, to) of a list of chunks.
export function slicebytes(chunks, from, to) {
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

export function concat(chunks) {
  let n = 0;
  for (const c of chunks) n += c.length;
  const r = new Uint8Array(n);
  let o = 0;
  for (const c of chunks) { r.set(c, o); o += c.length; }
  return r;
}

export function plural(n, w) { return `${n.toLocaleString('en')} ${w}${n === 1 ? '' : 's'}`; }

export const CMDS = new Set([0x28, 0x7e, 0x3a, 0x21, 0x2a, 0x61, 0x5e, 0x53]);

// The first character of bytes: [code point, length], or [-1, 1] for a
// byte that starts none.
export function firstchar(b, i = 0) {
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
export function quoteend(b, i) {
  for (let d = 0; i < b.length; i++) {
    if (b[i] === 0x28) d++;
    else if (b[i] === 0x29 && --d === 0) return i + 1;
  }
  return b.length;
}

export const NAMES = ['NULL', 'START OF HEADING', 'START OF TEXT', 'END OF TEXT', 'END OF TRANSMISSION', 'ENQUIRY',
  'ACKNOWLEDGE', 'BELL', 'BACKSPACE', 'CHARACTER TABULATION', 'LINE FEED', 'LINE TABULATION', 'FORM FEED',
  'CARRIAGE RETURN', 'SHIFT OUT', 'SHIFT IN', 'DATA LINK ESCAPE', 'DEVICE CONTROL ONE', 'DEVICE CONTROL TWO',
  'DEVICE CONTROL THREE', 'DEVICE CONTROL FOUR', 'NEGATIVE ACKNOWLEDGE', 'SYNCHRONOUS IDLE',
  'END OF TRANSMISSION BLOCK', 'CANCEL', 'END OF MEDIUM', 'SUBSTITUTE', 'ESCAPE', 'INFORMATION SEPARATOR FOUR',
  'INFORMATION SEPARATOR THREE', 'INFORMATION SEPARATOR TWO', 'INFORMATION SEPARATOR ONE', 'SPACE'];
export const MORENAMES = {
  0x7f: 'DELETE', 0xa0: 'NO-BREAK SPACE', 0xad: 'SOFT HYPHEN', 0x2002: 'EN SPACE', 0x2003: 'EM SPACE',
  0x2009: 'THIN SPACE', 0x200b: 'ZERO WIDTH SPACE', 0x200c: 'ZERO WIDTH NON-JOINER', 0x200d: 'ZERO WIDTH JOINER',
  0x2028: 'LINE SEPARATOR', 0x2029: 'PARAGRAPH SEPARATOR', 0x202f: 'NARROW NO-BREAK SPACE', 0x3000: 'IDEOGRAPHIC SPACE',
  0xfeff: 'ZERO WIDTH NO-BREAK SPACE', 0x2060: 'WORD JOINER',
};

// "U+0020 SPACE", "U+0062 'b'".
export function charname(c) {
  const u = 'U+' + hex(c, 4);
  const n = c < NAMES.length ? NAMES[c] : MORENAMES[c];
  if (n) return `${u} ${n}`;
  if (hidden(c)) return u;
  return `${u} '${String.fromCodePoint(c)}'`;
}
