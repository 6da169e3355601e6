// The settings: the help text beside each choice, and the check of the
// settings before a run.
import { $ } from './text.js';
import { setstatus, start } from './runs.js';

export const MODEHELP = {
  o: 'Underload: the eight commands of the reference.',
  a: 'Underlambda: this interpreter runs the same eight commands in both modes; the mode names the language the program is written in.',
};
export const LEVELHELP = [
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
export function settings() {
  $('modehelp').textContent = MODEHELP[$('mode').value] || '';
  $('levelhelp').textContent = LEVELHELP[parseInt($('level').value, 10)] || '';
  $('maxsteps').disabled = $('stopcap').disabled = !$('steps').checked;
}

// Run, from the button or the keyboard: the settings are checked first, and
// a setting that is not valid is said in the status (the results of the
// last run are not the results of these settings).
export function tryrun() {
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
