"""What the tests share: the command-line interpreter to compare with, the
source tree, and whether the library has the calls that other parts of the
package need."""
import os
import subprocess
from pathlib import Path

import pytest

import zorp

SOURCE = Path(os.environ.get("ZORP_SOURCE", Path(__file__).resolve().parents[2]))
BIN = os.environ.get("ZORP_BIN")

MODES = {"underload": "-o", "underlambda": "-a"}


def cli(program: bytes, level: int = 0, mode: str = "underload", tmp: Path = None):
    """The command line's (stdout, stderr, exit status) for a program, read
    from a file as `zorp -o -dN FILE` reads it."""
    if not BIN:
        pytest.skip("ZORP_BIN does not name the command-line interpreter")
    path = tmp / "prog.ul"
    path.write_bytes(program)
    p = subprocess.run([BIN, MODES[mode], f"-d{level}", str(path)], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return p.stdout, p.stderr, p.returncode


def _landed(probe) -> bool:
    try:
        return probe()
    except Exception:
        return False


# The calls of the library that the stack in and out, the places of
# failures and the statistics rest on, until they are there everywhere:
# whether the library gives anything at all (what it gives, the tests
# check).
STACK = _landed(lambda: zorp.run("(a)").stack != ())
ERRORS = _landed(lambda: zorp.run("(a)x").error.kind != zorp.ErrorKind.NONE)
READER = _landed(lambda: zorp.run("(a))").error.kind not in (zorp.ErrorKind.NONE, zorp.ErrorKind.INTERNAL))
STATS = _landed(lambda: zorp.run("(a)!").stats.steps != 0)

needs_stack = pytest.mark.xfail(not STACK, reason="the library does not yet take or give back the stack", strict=True)
needs_errors = pytest.mark.xfail(not ERRORS, reason="the library does not yet give the kind of a failed command", strict=True)
needs_reader = pytest.mark.xfail(not READER, reason="the library does not yet give the kind of a reader's fault", strict=True)
needs_stats = pytest.mark.xfail(not STATS, reason="the library does not yet count a run's steps", strict=True)
