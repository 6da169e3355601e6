"""The binding gives the command line's bytes and exit status: on the
examples and on programs made at random, at every debug level."""
import pytest

import zorp
from conftest import SOURCE, cli
from programs import programs

LEVELS = range(zorp.MAXLEVEL + 1)
EXAMPLES = sorted((SOURCE / "examples").glob("*.ul"))


def same(program: bytes, level: int, mode: str, tmp):
    r = zorp.run(program, level=level, mode=mode, keep_stack=False)
    return (r.stdout, r.stderr, r.exit_status) == cli(program, level, mode, tmp), r


def test_examples_found():
    assert len(EXAMPLES) >= 10


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.name)
def test_example(path, level, tmp_path):
    program = path.read_bytes()
    r = zorp.run(program, level=level, keep_stack=False)
    assert (r.stdout, r.stderr, r.exit_status) == cli(program, level, "underload", tmp_path)
    if level == 0:
        assert r.stdout == path.with_suffix(".out").read_bytes()


def _bounded():
    # Those that end within a little work and write little at the most
    # talkative level: the command line has no limits to stop the others.
    keep = []
    with zorp.State() as s:
        for p in programs(seed=27, n=600):
            r = s.run(p, level=zorp.MAXLEVEL, max_work=20000, max_output=1 << 16)
            if r.status != zorp.Status.LIMIT and len(r.stderr) < 1 << 18:
                keep.append(p)
    return keep[:300]


GENERATED = _bounded()


def test_generated_cover_faults():
    # Enough of them, and failures among them as well as successes.
    results = [zorp.run(p) for p in GENERATED]
    assert len(GENERATED) == 300
    assert sum(r.ok for r in results) > 50 and sum(not r.ok for r in results) > 50


@pytest.mark.parametrize("level", LEVELS)
def test_generated(level, tmp_path):
    mode = "underlambda" if level % 2 else "underload"
    differ = [p for p in GENERATED if not same(p, level, mode, tmp_path)[0]]
    assert differ == []
