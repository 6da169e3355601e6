// The two output panes, standard output and standard error: every byte
// kept for the download, the first MiB on screen, painted a frame at a time.
import { $, decode, plural } from './text.js';
import { drawstep, steps } from './steps.js';

export const CAP = 1 << 20;        // bytes of each stream shown in its pane
export const KEEP = 256 << 20;     // bytes of each stream kept for the download

// Output panes. Each keeps every byte it receives (up to KEEP) for the
// download and the first CAP bytes on screen; the rest are counted. Decoded
// pieces wait in `queue` and reach the DOM once per animation frame.

export function makepane(name, file) {
  return {
    el: $(name), count: $(name + 'count'), trunc: $(name + 'trunc'), file,
    chunks: [], kept: 0, total: 0, shown: 0, dec: { pend: [] }, queue: [], qi: 0, url: null,
    blk: null, blkn: 0, blkl: 0,
  };
}
export const panes = { out: makepane('out', 'stdout.bin'), err: makepane('err', 'stderr.bin') };
export let frame = 0;

export function resetpane(p) {
  p.el.textContent = '';
  p.chunks = []; p.kept = p.total = p.shown = 0;
  p.dec = { pend: [] }; p.queue = []; p.qi = 0;
  p.blk = null; p.blkn = 0;
  if (p.url) URL.revokeObjectURL(p.url);
  p.url = null;
  p.trunc.hidden = true;
  p.trunc.textContent = '';
  p.count.textContent = '';
}

export function addbytes(p, bytes) {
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

export function schedule() {
  if (!frame) frame = requestAnimationFrame(paint);
}

// A pane's text goes into blocks of about BLK characters, each ending at a
// line break where there is one. Appending to one long text would make the
// browser lay out the whole pane again on every frame (seconds for a MiB of
// short lines); appending a block lays out that block only, and a block out
// of sight is skipped (content-visibility), its height estimated from its
// lines until it is first drawn.
export const BLK = 4096, BLKMAX = 16384;

export function newblock(p) {
  p.blk = document.createElement('span');
  p.blk.className = 'blk';
  p.blkn = 0;
  p.blkl = 1;
  return p.blk;
}

export function sizeblock(p) {
  if (p.blk) p.blk.style.containIntrinsicSize = `auto ${(p.blkl * 1.45).toFixed(2)}em`;
}

export function lines(text) {
  let n = 0;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) n++;
  return n;
}

export function painttext(p, frag, text) {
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

// Each frame paints for at most PAINTMS, then leaves the rest of the queue
// to the next frame: a MiB of output that is all escapes is a million
// elements, seconds of work that would otherwise hold up the page in one go.
const PAINTMS = 8;

export function paint() {
  frame = 0;
  const t0 = performance.now();
  for (const p of Object.values(panes)) {
    if (p.qi < p.queue.length) {
      // New blocks are gathered in a fragment; the open block grows in place.
      const frag = document.createDocumentFragment();
      let text = '', i = p.qi;
      for (; i < p.queue.length; i += 2) {
        if ((i & 127) === 0 && performance.now() - t0 > PAINTMS) break;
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
      if (i >= p.queue.length) { p.queue = []; p.qi = 0; } else { p.qi = i; schedule(); }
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

// Whether output waits to be painted.
export const painting = () => Object.values(panes).some((p) => p.qi < p.queue.length);

// At the end of a run (or a stop): the last incomplete sequence is shown as
// bytes, and a truncated pane offers its exact bytes as a file.
export function endpane(p) {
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
