// The runs: the worker that holds the interpreter, starting a run, taking
// what it sends to the panes and the step view, and ending it (done, Stop,
// the time limit), with the status line that says how it went. Stop and the
// time limit terminate the worker and start a fresh one; output already
// received stays on screen.
import { $, EMBED, plural } from './text.js';
import { addbytes, endpane, panes, resetpane } from './panes.js';
import { addsteps, drawstep, finalstate, getstep, gostep, resetsteps, steps } from './steps.js';
import { takeat } from './share.js';
import { clearplace, locate, showplace } from './places.js';
import { program } from './editor.js';

export let worker = null, ready = false, loaded = false, queued = null, run = null;

export function startworker() {
  ready = false;
  worker = new Worker('worker.js');
  worker.onmessage = (e) => onmsg(e.data);
  worker.onerror = (e) => {
    e.preventDefault();
    if (run) endrun(null, 'The interpreter failed: ' + (e.message || 'unknown error'));
    else setstatus('The interpreter could not be loaded' + (e.message ? ': ' + e.message : '.'), 'bad');
  };
}

export function onmsg(m) {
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
    case 'steps': if (run) addsteps(m); break;
    case 'done': if (run) endrun(m, null); break;
  }
}

export function post(msg) {
  run.t0 = performance.now();
  const lim = parseFloat($('limit').value);
  const secs = lim > 0 ? Math.min(lim, 3600) : 10;
  run.timer = setTimeout(() => halt(`Stopped: the time limit of ${secs} s was reached.`), secs * 1000);
  setstatus('Running…', 'busy');
  worker.postMessage(msg);
}

export let lastprog = null;   // the program of the last run, for the step view

export function start() {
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
  if (!EMBED && window.matchMedia('(max-width: 800px)').matches) $('status').scrollIntoView({ block: 'start' });
}

export function endrun(m, fail) {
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
  // The run's own time, as the worker measured it; the page's would add
  // the time it took to show the output.
  const ms = m && typeof m.ms === 'number' ? Math.round(m.ms) : r.t0 ? Math.round(performance.now() - r.t0) : 0;
  if (m) {
    performance.mark('zorp-result');
    const place = m.status ? locate(m.message, r, m) : null;
    const text = place && !place.reader ? ` (${place.what})` : m.message ? ` (${m.message.trim()})` : '';
    setstatus(`Exit status ${m.status}${text} · ${ms.toLocaleString('en')} ms`, m.status ? 'bad' : 'ok');
    if (place) showplace(place, r.prog, r);
    // The step view marks the command at fault where the library placed it.
    steps.erroff = place && place.core && !place.reader ? place.pos : -1;
    last = { status: m.status, error: m.message, fault: m.error || null, steps: m.steps, stepsCapped: m.stepsCapped, place };
  } else {
    setstatus(fail, 'bad');
    last = { status: null, error: fail };
  }
  if (r.rec) {
    const got = steps.count;
    if (m && m.stepsCapped) {
      steps.note = `Only the first ${got.toLocaleString('en')}` +
        (m.steps > got ? ` of ${plural(m.steps, 'step')}` : ' steps') + ' are recorded ' +
        (got >= r.max ? `(the cap); raise "up to" to see more.` : '(the recorded texts reached their size limit).');
    } else if (m && m.status && !got) {
      steps.note = 'No step ran: the program failed before it started.';
    } else if (m) {
      steps.note = plural(got, 'step') + (m.status ? ' (the last one failed).' : ', then the final state.');
      if (m.status) steps.errat = got;
      else steps.fin = finalstate(getstep(got), panes.out.total);
      if (!m.status && !steps.fin) steps.note = plural(got, 'step') + '.';
    } else {
      steps.note = `The run was stopped after ${plural(got, 'recorded step')}.`;
    }
    drawstep();
    const at = takeat();
    if (at) gostep(at);
  }
  endedcount++;
  const w = waiters;
  waiters = [];
  for (const ok of w) ok();
}

// Runs ended (finished or stopped) so far, and who waits for the next end.
export let endedcount = 0;
let waiters = [];
export function whenended(ok) { waiters.push(ok); }

// Ends the running program: the worker is thrown away and a new one loads.
export function halt(why) {
  if (!run) return;
  worker.terminate();
  queued = null;
  startworker();
  endrun(null, why);
}

export let last = null;

export function setstatus(text, cls) {
  const s = $('status');
  s.textContent = text;
  s.className = 'status' + (cls ? ' ' + cls : '');
}
