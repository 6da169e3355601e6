#!/usr/bin/env python3
"""Write the benchmark programs and what each must print.

    python3 bench/programs.py --outdir DIR [--scale F] [NAME=SIZE ...]

For every program writes DIR/NAME.ul (no final newline: a newline is an
unknown command) and one row of DIR/EXPECTED.tsv:

    name  stdout_bytes  stdout_sha256  exit_status  size  about

The expected stdout of each program follows from how the program is built
(see each generator); no interpreter is run here. The output is the same for
the same arguments on every machine.

NAME=SIZE sets one program's size. --scale F multiplies every size by F; the
two sizes that are exponents (zimin's levels, church's n) move by log F
instead, so the work still scales by about F.
"""

import argparse
import hashlib
import math
import os
import random
import sys

# name: (default size, log base for --scale or None)
SIZES = {
    "zimin": (26, 2),            # levels: prints 2^K - 1 bytes
    "church": (14, 3),           # n: 3^n + 5 * 2^(n+3) joins
    "nest": (3000000, None),     # depth of the quoting
    "loop_print": (400000, None),  # passes of the loop
    "recurse": (2000000, None),  # depth of the recursion
    "shuffle": (1000000, None),  # passes of the shuffle body
    "shuffle_big": (500000, None),
    "longtext": (8.0, None),     # MiB of program text
    "append": (400000, None),    # pieces joined behind
    "prepend": (1000000, None),  # pieces joined in front
}


def count(n):
    """3000000 -> '3 million', 12000 -> '12,000'."""
    if n >= 1000000 and n % 100000 == 0:
        return "%g million" % (n / 1e6)
    return "{:,}".format(n)


def repeat(n):
    """Commands that turn the top value f into f repeated n times.
    Square and multiply from the top bit down: every 1 bit below the top one
    keeps a copy of f beneath the result (the ":" in front), ":*" doubles the
    result, and a "*" after a 1 bit joins that copy behind it. Since every
    value involved is a power of f, joining behind or in front is the same."""
    if n == 0:
        return "!()"
    bits = bin(n)[3:]
    return ":" * bits.count("1") + "".join(":*" + "*" * (b == "1") for b in bits)


# Text for values: letters, the command characters, whitespace, 2-, 3- and
# 4-byte UTF-8 and nested parentheses, so that a value is never mistaken for
# a plain byte string and printing must keep every byte.
CHARS = ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
         " \t\n.,;:!?~*^aS-+=/<>[]{}|&%$#@'\"\\_"
         "\u00e4\u00f6\u00fc\u00df\u00e9\u00f8\u03bb\u03c0\u0436\u044f"
         "\u20ac\u2603\u2713\u65e5\u672c\u8a9e"
         "\U0001F600\U0001F31F\U0001D11E")


def text(rng, n, depth=0):
    """Balanced text of n characters, parentheses counted."""
    out = []
    while n > 0:
        if depth < 4 and n >= 4 and rng.random() < 0.08:
            k = rng.randint(0, min(12, n - 2))
            out.append("(" + text(rng, k, depth + 1) + ")")
            n -= k + 2
        else:
            out.append(rng.choice(CHARS))
            n -= 1
    return "".join(out)


# Each generator returns (program, expected stdout, exit status, about).

def zimin(k):
    """s -> s c s, k times from the empty value, with c the i-th letter:
    ":(c)~**" is  s | s s | s s c | s c s | s (c s) | (s c s).  Prints the
    Zimin word of k letters, 2^k - 1 bytes, as one value built by doubling."""
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    prog = "()" + "".join(":(%s)~**" % c for c in letters[:k]) + "S"
    s = ""
    for c in letters[:k]:
        s = s + c + s
    size = len(s)
    about = "printing a value of %s built by doubling" % (
        "%d MiB" % round(size / 2**20) if size >= 2**20 else "{:,} bytes".format(size))
    return prog, s, 0, about


def church(n):
    """Numbers as programs on the top value f (f -> f^m): a product is one
    program after the other, a power m^k repeats the program for m k times
    and runs the result, a sum runs both on copies of f and joins them.
    E = 3^n + 5 * 2^(n+3) applied to the successor "(x)*" on the value "0"
    prints 0 and E x's."""
    def power(m, k):
        return "(" + repeat(m) + ")" + repeat(k) + "^"

    def plus(a, b):
        return ":" + a + "~" + b + "*"   # f | f f | f f^a | f^a f | f^a f^b | f^(a+b)

    e = 3 ** n + 5 * 2 ** (n + 3)
    prog = "(0)((x)*)" + plus(power(3, n), repeat(5) + power(2, n + 3)) + "^S"
    return prog, "0" + "x" * e, 0, "Church numerals: %s joins" % count_approx(e)


def count_approx(e):
    return "%.1f million" % (e / 1e6) if e >= 1000000 else "{:,}".format(e)


def nest(d):
    """The program "a" repeated d times, run on x: prints x inside d pairs of
    parentheses."""
    prog = "(x)(a)" + repeat(d) + "^S"
    return prog, "(" * d + "x" + ")" * d, 0, "`a` %s times" % count(d)


def tokens(bottom, n):
    """Pushes the value `bottom` and n empty values above it: ":" repeated
    n - 1 times runs on the first empty value."""
    return "(" + bottom + ")()(:)" + repeat(n - 1) + "^"


LINE = "gr\u00fc\u00df dich, \u2603 welt!\n"


def loop_print(n):
    """X = (LINE)S~^:^ runs with a copy of itself on top of n empty tokens
    and the bottom value !(!). Each pass prints LINE, swaps the next token up
    and runs it (an empty one does nothing), then ":^" runs X again as the
    last thing it does. At the bottom value: it drops X and leaves "!", which
    the closing ":^" copies and runs. n + 1 lines."""
    x = "(" + LINE + ")S~^:^"
    prog = tokens("!(!)", n) + "(" + x + "):^"
    return prog, LINE * (n + 1), 0, "a `:^` loop printing %s lines" % count(n)


def recurse(n):
    """As loop_print, but X = ~^:^(x)* keeps "(x)*" to run after its own
    recursive ":^", so the run goes n + 1 levels deep before it comes back.
    The bottom value !(<)(!) drops X and leaves "<" (and a "!" for the pending
    ":^"); on the way back every level appends one x."""
    x = "~^:^(x)*"
    prog = tokens("!(<)(!)", n) + "(" + x + "):^S"
    return prog, "<" + "x" * (n + 1), 0, "non-tail recursion %s deep" % count(n)


# x y z -> y z x: quote z and y, join them, quote x, join, run the three
# quotes, which push y, z and x.
ROT = "a~a~*~a*^"
BODY = "R:!~R::!!~:~!R~:!~"


def permute(body, st):
    """What `body` does to the stack st (any values)."""
    st = list(st)
    for t in body:
        if t == "R":
            st[-3:] = [st[-2], st[-1], st[-3]]
        elif t == ":":
            st.append(st[-1])
        elif t == "!":
            st.pop()
        elif t == "~":
            st[-2], st[-1] = st[-1], st[-2]
    return st


def shuffle(n, width=48, seed=2026):
    """Three values of `width` characters, then the body repeated n times and
    run. The body moves the three values around with ":", "~", "!" and the
    rotation ROT and ends with the same three in another order; n passes
    apply that order n times. SSS prints them, top first."""
    rng = random.Random(seed)
    vals = [text(rng, width) for _ in range(3)]
    perm = permute(BODY, [0, 1, 2])
    assert sorted(perm) == [0, 1, 2] and perm != [0, 1, 2], perm
    st = [0, 1, 2]
    for _ in range(n % 6):   # every permutation of three has an order dividing 6
        st = [st[i] for i in perm]
    body = BODY.replace("R", ROT)
    prog = "".join("(" + v + ")" for v in vals) + "(" + body + ")" + repeat(n) + "^SSS"
    return prog, "".join(vals[i] for i in reversed(st)), 0, \
        "stack shuffling of %d-character values" % width


def shuffle_big(n):
    """shuffle on values of 4096 characters: copying them costs."""
    prog, out, st, _ = shuffle(n, 4096, 4096)
    return prog, out, st, "the same with 4096-character values"


def longtext(mib):
    """A long program of small statements:
        (tag)(piece)~:!~*S       prints tag and piece
        (filler):::...!!!!       r copies and r + 1 drops
    Pieces hold nested parentheses and multi-byte characters; every 500th is
    nested 2000 deep, and the one in the middle of the text mib * 65536 deep
    (1/16 of the text), which the reading, printing and freeing of it must
    survive."""
    rng = random.Random(11)
    target = int(mib * 2**20)
    deep = int(mib * 65536)
    prog, out = [], []
    size = i = 0
    while size < target:
        if deep and size >= (target - 2 * deep) // 2:
            pc, deep = "(" * deep + "deepest" + ")" * deep, 0
        elif i % 500 == 250:
            pc = "(" * 2000 + "deep" + ")" * 2000
        else:
            pc = text(rng, rng.randint(20, 120))
        tag = "<%d>" % i
        r = rng.randint(1, 24)
        chunk = "(%s)(%s)~:!~*S(%s)%s%s" % (tag, pc, text(rng, rng.randint(0, 8)), ":" * r, "!" * (r + 1))
        prog.append(chunk)
        out.append(tag + pc)
        size += len(chunk.encode())
        i += 1
    return "".join(prog), "".join(out), 0, "reading and running a program of %g MiB" % mib


def append(n):
    """n pieces joined one by one behind "<"."""
    rng = random.Random(5)
    pcs = [text(rng, rng.randint(3, 8)) for _ in range(n)]
    prog = "(<)" + "".join("(%s)*" % p for p in pcs) + "S"
    return prog, "<" + "".join(pcs), 0, "%s joins behind a growing value" % count(n)


def prepend(n):
    """n pieces joined one by one in front of ">": "~*" puts the piece
    first. Prints the pieces last first, then ">"."""
    rng = random.Random(6)
    pcs = [text(rng, rng.randint(3, 8)) for _ in range(n)]
    prog = "(>)" + "".join("(%s)~*" % p for p in pcs) + "S"
    return prog, "".join(reversed(pcs)) + ">", 0, \
        "%s joins in front of a growing value" % count(n)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--outdir", required=True)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("sizes", nargs="*", metavar="NAME=SIZE")
    args = ap.parse_args()
    sizes = {}
    for name, (size, base) in SIZES.items():
        if base:
            size = max(1, round(size + math.log(args.scale, base)))
        elif isinstance(size, float):
            size *= args.scale
        else:
            size = max(1, round(size * args.scale))
        sizes[name] = size
    for arg in args.sizes:
        name, _, val = arg.partition("=")
        if name not in SIZES:
            sys.exit("unknown program %r (have: %s)" % (name, " ".join(SIZES)))
        sizes[name] = type(SIZES[name][0])(float(val))
    os.makedirs(args.outdir, exist_ok=True)
    rows = ["# name\tstdout_bytes\tstdout_sha256\texit_status\tsize\tabout\n"]
    for name, size in sizes.items():
        prog, out, status, about = globals()[name](size)
        assert not prog.endswith("\n")
        with open(os.path.join(args.outdir, name + ".ul"), "wb") as f:
            f.write(prog.encode())
        ob = out.encode()
        rows.append("%s\t%d\t%s\t%d\t%s\t%s\n" % (name, len(ob), hashlib.sha256(ob).hexdigest(), status, size, about))
    with open(os.path.join(args.outdir, "EXPECTED.tsv"), "w") as f:
        f.writelines(rows)


if __name__ == "__main__":
    main()
