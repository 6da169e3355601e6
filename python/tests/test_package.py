"""The installed package: its version, its files, its documentation, and
the README's examples as printed."""
import doctest
import importlib.metadata
import re
from pathlib import Path

import pytest

import zorp
from conftest import SOURCE


def test_version_is_the_headers():
    h = (SOURCE / "include" / "zorp.h").read_text()
    v = re.search(r'^#define ZORP_VERSION_STRING "([^"]+)"', h, re.M).group(1)
    assert zorp.__version__ == v == importlib.metadata.version("zorp")


def test_installed_files():
    files = {Path(f.name).name if f.parent.name == "zorp" else None for f in importlib.metadata.files("zorp")}
    assert {"__init__.py", "py.typed", "_zorp.pyi"} <= files
    assert any(f.endswith(".so") or f.endswith(".pyd") for f in files if f)
    assert "MIT" in importlib.metadata.metadata("zorp")["License"]


def test_documented():
    text = zorp.__doc__ + "".join(getattr(zorp, n).__doc__ or "" for n in zorp.__all__ if n[0].isupper())
    for word in ("run", "State", "GIL", "KeyboardInterrupt"):
        assert word in text
    for n in ("run", "State", "Result", "Error", "Step", "Stats"):
        assert getattr(zorp, n).__doc__


def test_docstring_examples():
    assert doctest.testmod(zorp).failed == 0


def blocks(path: Path, heading: str):
    """The ```python blocks of a file, under a heading when one is given."""
    text = path.read_text()
    if heading:
        text = text[text.index(heading):]
        nxt = re.search(r"^## ", text[len(heading):], re.M)
        text = text[:len(heading) + nxt.start()] if nxt else text
    return re.findall(r"^```python\n(.*?)^```$", text, re.M | re.S)


@pytest.mark.parametrize("path,heading", [
    (SOURCE / "python" / "README.md", ""),
    (SOURCE / "README.md", "## From Python"),
])
def test_readme_examples(path, heading):
    found = blocks(path, heading)
    assert found, f"no python example in {path.name}"
    names = {}  # one file's examples read on from one to the next
    for i, block in enumerate(found):
        test = doctest.DocTestParser().get_doctest(block, names, f"{path.name}[{i}]", str(path), 0)
        assert test.examples
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        runner.run(test, clear_globs=False)
        names.update(test.globs)
        assert runner.failures == 0, f"{path.name}: example {i} does not run as printed"
