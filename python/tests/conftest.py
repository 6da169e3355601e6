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


