// Programs made at random from a seed, for comparing the package with the
// command line: every command, quotes nested a few deep, and now and then
// a fault (an unknown command, a stray or missing parenthesis, bytes that
// are not UTF-8, a value that is not there).
const COMMANDS = '~:!*a^S';
const LETTERS = ['x', 'y', 'z', 'H', 'i', ' ', 'é', '日'];

// mulberry32: small, and the same sequence everywhere.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function body(r, depth, n) {
  let s = '';
  const int = (lo, hi) => lo + Math.floor(r() * (hi - lo + 1));
  for (let i = 0; i < n; i++) {
    const x = r();
    if (x < 0.35 && depth < 3) s += '(' + body(r, depth + 1, int(0, 4)) + ')';
    else if (x < 0.45 && depth > 0) s += LETTERS[int(0, LETTERS.length - 1)];
    else s += COMMANDS[int(0, COMMANDS.length - 1)];
  }
  return s;
}

const enc = new TextEncoder();
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};

export function programs(seed, n) {
  const r = random(seed);
  const int = (lo, hi) => lo + Math.floor(r() * (hi - lo + 1));
  const out = [];
  for (let k = 0; k < n; k++) {
    let prefix = '';
    for (let i = int(0, 3); i > 0; i--) prefix += '(' + body(r, 1, int(0, 3)) + ')';
    let b = enc.encode(prefix + body(r, 0, int(1, 14)));
    const fault = r();
    if (fault < 0.02) {
      const i = int(0, b.length);
      b = cat(b.subarray(0, i), enc.encode(' '), b.subarray(i));
    } else if (fault < 0.04) b = cat(b, enc.encode(')'));
    else if (fault < 0.055) b = cat(enc.encode('('), b);
    else if (fault < 0.08) b = cat(enc.encode('('), b, Uint8Array.of(0xff), enc.encode(')'));
    out.push(b);
  }
  return out;
}
