"""Programs made at random from a seed, for comparing the binding with the
command line: every command, quotes nested a few deep, and now and then a
fault (an unknown command, a stray or missing parenthesis, bytes that are
not UTF-8, a value that is not there)."""
import random

COMMANDS = "~:!*a^S"


def _body(r: random.Random, depth: int, n: int) -> str:
    out = []
    for _ in range(n):
        x = r.random()
        if x < 0.35 and depth < 3:
            out.append("(" + _body(r, depth + 1, r.randint(0, 4)) + ")")
        elif x < 0.45 and depth > 0:
            out.append(r.choice("xyzHi é日"))
        else:
            out.append(r.choice(COMMANDS))
    return "".join(out)


def program(r: random.Random) -> bytes:
    text = _body(r, 0, r.randint(1, 14))
    # Commands that only take values: quotes first, so that most programs
    # get past their first command.
    prefix = "".join("(" + _body(r, 1, r.randint(0, 3)) + ")" for _ in range(r.randint(0, 3)))
    # Inside quotes the letters are text; outside, one of them is a fault.
    b = (prefix + text).encode()
    fault = r.random()
    if fault < 0.02:
        i = r.randint(0, len(b))
        b = b[:i] + b" " + b[i:]
    elif fault < 0.04:
        b += b")"
    elif fault < 0.055:
        b = b"(" + b
    elif fault < 0.08:
        b = b"(" + b + b"\xff)"
    return b


def programs(seed: int, n: int):
    r = random.Random(seed)
    return [program(r) for _ in range(n)]
