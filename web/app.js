// The playground page: editor, settings, output panes and the step view, in
// front of a Web Worker that runs the interpreter (worker.js). This module
// wires the page together and gives tests and the console their handle
// (window.playground); each concern lives in a module of its own:
//   text.js      bytes to text and escapes, character names, byte helpers
//   editor.js    the program in the editor, local storage, the examples menu
//   bigtext.js   the editor's whole text, and the parts a long one is edited in
//   runs.js      the worker and the runs: start, stop, the status
//   panes.js     the two output panes
//   places.js    where a failed run stopped, shown in the program
//   steps.js     the step view
//   share.js     share links and the address
//   settings.js  the settings' help and checks
// The worker sends output as raw bytes; everything shown is decoded here, so
// that no byte is dropped or altered on the way to the screen or a download.
import { $, concat, decode } from './text.js';
import { painting, panes } from './panes.js';
import { stepbytes, stepinit, steps } from './steps.js';
import { endedcount, halt, last, ready, run, start, startworker, whenended } from './runs.js';
import { answer, editorinit, keep, loadexamples, pickexample, proginfo, program, restore, setpristine, setprogram } from './editor.js';
import { fulllink, openlink, share, wantsat } from './share.js';
import { settings, tryrun } from './settings.js';
import { text } from './bigtext.js';

async function init() {
  $('controls').addEventListener('submit', (e) => { e.preventDefault(); tryrun(); });
  $('run').addEventListener('click', (e) => { e.preventDefault(); tryrun(); });
  $('stop').addEventListener('click', () => halt('Stopped.'));
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); tryrun(); }
    else if (e.key === 'Escape' && run) { e.preventDefault(); halt('Stopped.'); }
  });
  editorinit();
  for (const id of ['mode', 'level', 'limit', 'steps', 'maxsteps', 'stopcap']) {
    $(id).addEventListener('input', () => { settings(); keep(); });
    $(id).addEventListener('change', () => { settings(); keep(); });
  }
  $('share').addEventListener('click', share);
  $('example').addEventListener('change', pickexample);
  $('askyes').addEventListener('click', () => answer(true));
  $('askno').addEventListener('click', () => answer(false));
  $('ask').addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); answer(false); } });
  stepinit(share);
  window.addEventListener('hashchange', openlink);
  setpristine(text());
  restore(/(^#|&)[pz]=/.test(location.hash));
  await openlink();
  settings();
  proginfo();
  fulllink();
  if (wantsat()) tryrun();
  loadexamples();
  startworker();
}

// For tests and the console. result(): what the last run received, the exact
// bytes of both streams (up to KEEP each) and the status (null if stopped).
// run(bytes, mode, level): loads the program as exact bytes, runs it as the
// Run button does, and resolves to result(). decode: the page's decoder.
export function result() {
  return last && Object.assign({ out: concat(panes.out.chunks), err: concat(panes.err.chunks) }, last);
}

window.playground = {
  result,
  run: (bytes, mode = 'o', level = 0) => new Promise((ok) => {
    setprogram(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes));
    $('mode').value = mode;
    $('level').value = String(level);
    $('steps').checked = false;
    start();
    whenended(() => ok(result()));
  }),
  program: () => program(),
  ready: () => ready,
  running: () => !!run,
  ended: () => endedcount,   // runs finished or stopped so far
  steps: () => steps.count,
  stepbytes,   // bytes the recorded steps hold in buffers
  decode,
  painting,   // whether output still waits to be painted
};

init();
