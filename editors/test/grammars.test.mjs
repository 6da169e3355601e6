// The editor grammars in editors/ against the language's own reading of a
// program, character by character: on every example and on a table of
// programs with errors. Outside quotes a character is one of the eight
// commands (C), a "(" that opens a quote (P) or an error (E: any other
// character, a ")" with no "(", a space, a line end); inside, a
// parenthesis (P) or the quote's text (Q), nested quotes included. Line
// ends are not compared: no editor shows them (ftplugin/underload.vim and
// the VS Code settings keep the editor from adding one at the end).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const editors = path.dirname(here);
const examples = path.join(editors, '..', 'examples');
const require = createRequire(import.meta.url);
const vsctm = require('vscode-textmate');
const oniguruma = require('vscode-oniguruma');

// The reading of the program: one class for each character.
function classes(text) {
  const out = [];
  let depth = 0;
  for (const ch of text) {
    if (ch === '(') depth++, out.push('P');
    else if (depth && ch === ')') depth--, out.push('P');
    else if (depth) out.push('Q');
    else out.push('~:!*a^S'.includes(ch) ? 'C' : 'E');
  }
  return out.join('');
}

// An editor shows no line end (neither Vim nor VS Code highlights one):
// the classes of every other character.
const visible = (text) => [...text].map((ch, k) => (ch === '\n' ? '' : [...classes(text)][k])).join('');

const programs = [
  ...readdirSync(examples)
    .filter((f) => f.endsWith('.ul'))
    .sort()
    .map((f) => [f, readFileSync(path.join(examples, f), 'utf8')]),
  ['a space and a letter', '(x)(a)S b'],
  ['a ")" with no "("', '(a)S)x'],
  ['nested quotes', '(a(b(c)d)e)S^'],
  ['a final line end', '(Hi)S\n'],
  ['line ends in a quote and outside', '(a\nb)S\n:\r\n!'],
  ['characters of every length', '(é€😀)S日'],
  ['every command', '~:!*a^S()'],
];

test('the reading of a program', () => {
  assert.equal(classes('(a(b)c)S b\n)'), 'PQPQPQPCEEEE');
});

test('TextMate grammar (VS Code)', async () => {
  const wasm = readFileSync(require.resolve('vscode-oniguruma/release/onig.wasm'));
  await oniguruma.loadWASM(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength));
  const registry = new vsctm.Registry({
    onigLib: Promise.resolve({ createOnigScanner: (p) => new oniguruma.OnigScanner(p), createOnigString: (s) => new oniguruma.OnigString(s) }),
    loadGrammar: async () =>
      vsctm.parseRawGrammar(readFileSync(path.join(editors, 'vscode/syntaxes/underload.tmLanguage.json'), 'utf8'), 'underload.tmLanguage.json'),
  });
  const grammar = await registry.loadGrammar('source.underload');
  const scopeclass = (scopes) => {
    const s = scopes.join(' ');
    if (/punctuation\.definition\.string/.test(s)) return 'P';
    if (/string\.quoted/.test(s)) return 'Q';
    if (/keyword\.operator\.command/.test(s)) return 'C';
    if (/invalid\.illegal/.test(s)) return 'E';
    return '?';
  };
  for (const [name, text] of programs) {
    let got = '', state = vsctm.INITIAL;
    for (const line of text.split('\n')) {
      const r = grammar.tokenizeLine(line, state);
      const units = new Array(line.length).fill('?');
      for (const t of r.tokens) for (let u = t.startIndex; u < Math.min(t.endIndex, line.length); u++) units[u] = scopeclass(t.scopes);
      // One class per character: its first UTF-16 unit's.
      let u = 0;
      for (const ch of line) got += units[u], (u += ch.length);
      state = r.ruleStack;
    }
    assert.equal(got, visible(text), name);
  }
});

test('Vim syntax file', (t) => {
  try {
    execFileSync('vim', ['--version'], { stdio: 'ignore' });
  } catch {
    assert.fail('vim is needed: apt-get install vim');
  }
  const dir = mkdtempSync(path.join(tmpdir(), 'zorpvim'));
  const names = { underloadCommand: 'C', underloadParen: 'P', underloadQuote: 'Q', underloadError: 'E' };
  programs.forEach(([name, text], i) => {
    const file = path.join(dir, `p${i}.ul`), out = path.join(dir, `p${i}.out`);
    writeFileSync(file, text);
    execFileSync('vim', ['-N', '-u', 'NONE', '-i', 'NONE', '-es', '-S', path.join(here, 'vimclasses.vim'), '--', file, out]);
    const items = readFileSync(out, 'utf8').split('\n');
    items.pop();
    assert.equal(items.pop(), 'underload fixeol=0', `${name}: filetype and final line end`);
    assert.equal(items.map((n) => names[n] ?? '?').join(''), visible(text), name);
  });
});

// Editors that read .editorconfig write a program without a final line end.
test('.editorconfig: no final line end in programs', () => {
  const conf = readFileSync(path.join(editors, '..', '.editorconfig'), 'utf8');
  const section = conf.split(/^\[/m).find((s) => s.startsWith('*.ul]'));
  assert.ok(section, 'no [*.ul] section');
  assert.match(section, /^insert_final_newline = false$/m);
});
