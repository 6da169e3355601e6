// Share links and the address. Share puts the program and the settings in
// the address; opening such an address restores them, and from then on the
// address follows the program as it is edited.
import { $, EMBED, same } from './text.js';
import { run, setstatus } from './runs.js';
import { steps } from './steps.js';
import { ask, keep, program, setpristine, setprogram, unsaved } from './editor.js';
import { settings } from './settings.js';
import { text } from './bigtext.js';

// Share links: #p=<program bytes, base64url>&m=<o|a>&d=<level>&t=<seconds>,
// with s=<step cap> when the step view is on (and c=1 to end the run at the
// cap). A long program goes as z=<its bytes deflated, base64url> instead
// of p when that is shorter; p is still read.

export const LINKMAX = 2000000;   // characters of the longest link a browser opens (Chromium: 2 MiB)

export function b64url(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function unb64url(s) {
  const b = atob(s.replace(/-/g, '+').replace(/_/g, '/'));
  const r = new Uint8Array(b.length);
  for (let i = 0; i < b.length; i++) r[i] = b.charCodeAt(i);
  return r;
}

// Deflates (how 'in') or inflates bytes. The browser does the work on this
// thread as the bytes are written: they go in pieces, a turn each, so that
// a MiB does not hold up the page in one task.
export async function squeeze(bytes, how) {
  const cs = how === 'in' ? new CompressionStream('deflate-raw') : new DecompressionStream('deflate-raw');
  const out = new Response(cs.readable).arrayBuffer();
  const w = cs.writable.getWriter();
  try {
    for (let i = 0; i < bytes.length; i += SQUEEZE) {
      await w.write(bytes.subarray(i, i + SQUEEZE));
      await tick();
    }
    await w.close();
  } catch (e) {
    out.catch(() => {});
    throw e;
  }
  return new Uint8Array(await out);
}
const SQUEEZE = 1 << 16;

// A turn of the event loop: the steps of making a long link (a MiB or more
// of text) go in tasks of their own, so that none holds up the page long.
const tick = () => new Promise((ok) => setTimeout(ok, 0));

// The length of the base64url text of n bytes.
const b64len = (n) => Math.ceil(n * 4 / 3);

// The settings of a link, after its program.
function linksettings() {
  const q = new URLSearchParams();
  q.set('m', $('mode').value);
  q.set('d', $('level').value);
  q.set('t', $('limit').value);
  if ($('steps').checked) q.set('s', $('maxsteps').value);
  if ($('steps').checked && $('stopcap').checked) q.set('c', '1');
  // The step on view, past the first.
  if ($('steps').checked && !run && steps.cur > 1 && steps.cur <= steps.count) q.set('at', String(steps.cur));
  return q.toString();
}

// In an embedded page: its "Open in the playground" link, with the program
// as it stands (plain: it is made at every edit).
export function fulllink() {
  if (!EMBED) return;
  $('openfull').href = new URL('index.html', location.href).href + '#p=' + b64url(program()) + '&' + linksettings();
}

export async function sharelink() {
  const prog = program();
  let head = null;
  if (prog.length > 256 && typeof CompressionStream === 'function') {
    try {
      const z = await squeeze(prog, 'in');
      await tick();
      if (b64len(z.length) < b64len(prog.length)) head = 'z=' + b64url(z);
    } catch (e) { head = null; }
    await tick();
  }
  if (head === null) head = 'p=' + b64url(prog);
  // base64url needs no escaping in an address.
  return location.href.replace(/#.*$/, '') + '#' + head + '&' + linksettings();
}

// Reads the address: its settings are taken at once; resolves to the
// program it holds, or null.
export async function fromhash() {
  const h = location.hash.replace(/^#/, '');
  if (!h) return null;
  const q = new URLSearchParams(h);
  if (q.get('m') === 'o' || q.get('m') === 'a') $('mode').value = q.get('m');
  if (/^[0-7]$/.test(q.get('d') || '')) $('level').value = q.get('d');
  if (parseFloat(q.get('t')) > 0) $('limit').value = String(parseFloat(q.get('t')));
  $('steps').checked = q.has('s');
  if (parseInt(q.get('s'), 10) > 0) $('maxsteps').value = parseInt(q.get('s'), 10);
  $('stopcap').checked = q.get('c') === '1';
  // A link to a step runs the program once and shows that step.
  const at = parseInt(q.get('at'), 10);
  linkat = q.has('s') && at > 0 ? at : 0;
  settings();
  if (!q.has('p') && !q.has('z')) return null;
  try {
    return q.has('z') ? await squeeze(unb64url(q.get('z')), 'out') : unb64url(q.get('p'));
  } catch (e) {
    setstatus('The link holds no valid program.', 'bad');
    return null;
  }
}

// Opens the program of the address, asking first when it would replace
// work of one's own; kept work takes the address back.
let linked = false, linkwait = 0, linkgen = 0, sharegen = 0, linkat = 0;

// The step a link asked for, once: 0 when none.
export function takeat() { const n = linkat; linkat = 0; return n; }
export const wantsat = () => linkat > 0;
export async function openlink(e) {
  const bytes = await fromhash();
  // A step is run to when the page opens with the link, not later.
  if (e) linkat = 0;
  if (!bytes) return;
  const take = () => {
    if (!same(bytes, program())) { setprogram(bytes); setpristine(text()); }
    linked = true;
    keep();
  };
  if (!unsaved() || same(bytes, program())) { take(); return; }
  ask('Replace the program in the editor with the program in the link?', take, () => {
    history.replaceState(null, '', location.href.replace(/#.*$/, ''));
    keep();
  });
}

// Once a link has been opened or made, the address follows the program;
// a program grown too long for a link takes its program out of the
// address (else a reload would bring back the old one), and says so.
export function followlink() {
  if (!linked) return;
  clearTimeout(linkwait);
  linkwait = setTimeout(async () => {
    const g = ++linkgen, url = await sharelink();
    await tick();
    if (g !== linkgen) return;
    if (url.length <= LINKMAX) { history.replaceState(null, '', url); return; }
    linked = false;
    history.replaceState(null, '', location.href.replace(/#.*$/, ''));
    $('sharebox').hidden = false;
    $('sharelink').value = '';
    const msg = $('sharemsg');
    msg.textContent = 'The program is now too long for a link, so the address no longer holds it: it is kept in ' +
      'this browser. Save it as a file to keep it elsewhere.';
    msg.classList.add('bad');
  }, 300);
}

export async function share() {
  const box = $('sharebox'), f = $('sharelink'), msg = $('sharemsg');
  // The last link goes at once: it is not this program's.
  box.hidden = false;
  f.value = '';
  msg.textContent = 'Making the link…';
  msg.classList.remove('bad');
  const g = ++sharegen;
  const url = await sharelink();
  if (g !== sharegen) return;
  if (url.length > LINKMAX) {
    f.value = '';
    msg.textContent = `This program makes a link of ${url.length.toLocaleString('en')} characters, too long for a browser ` +
      `to open (at most about ${LINKMAX.toLocaleString('en')}). Save the program as a file instead (Save file).`;
    msg.classList.add('bad');
    return;
  }
  linked = true;
  history.replaceState(null, '', url);
  // A link of a MiB in the box would take the browser a tenth of a second
  // to lay out: a long one is in the address bar alone.
  const inbox = url.length <= BOXLINK;
  if (inbox) {
    f.value = url;
    f.focus();
    f.select();
  }
  let copied = false;
  try { await navigator.clipboard.writeText(url); copied = true; } catch (e) { copied = false; }
  if (g !== sharegen) return;
  msg.textContent = (copied ? 'Copied to the clipboard.' : inbox ? 'Copy the link above.' :
    `The link, of ${url.length.toLocaleString('en')} characters, is in the address bar: copy it from there.`) +
    ' The address now follows the program as you edit it.';
}

const BOXLINK = 65536;   // characters of the longest link shown in the box
