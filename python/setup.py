# Builds the extension zorp._zorp from the interpreter's own sources: the
# core (underload/*.cpp) is compiled into it, so nothing needs building
# first. The sources (with bindings/, what the bindings share) are found in
# the tree around this directory, or, in a source archive made by
# `setup.py sdist`, in core/ beside this file.
import glob
import os
import re
import shutil

from setuptools import Extension, setup
from setuptools.command.sdist import sdist

here = os.path.dirname(os.path.abspath(__file__))


def root():
    for r in (os.path.join(here, "core"), os.path.dirname(here)):
        if os.path.isfile(os.path.join(r, "include", "zorp.h")):
            return r
    raise SystemExit("zorp: the interpreter's sources (include/zorp.h, underload/) are not here")


top = root()


def rel(p):
    return os.path.relpath(p, here)


# The version is the library's, from zorp.h.
with open(os.path.join(top, "include", "zorp.h"), encoding="utf-8") as f:
    version = re.search(r'^#define ZORP_VERSION_STRING "([^"]+)"', f.read(), re.M).group(1)


class sdist_with_core(sdist):
    """Puts the core's sources into the archive, under core/."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        if top == os.path.join(here, "core"):
            return
        for sub, pattern in (("include", "zorp.h"), ("underload", "*"), ("bindings", "*.h")):
            for src in glob.glob(os.path.join(top, sub, pattern)):
                dst = os.path.join(base_dir, "core", sub, os.path.basename(src))
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                shutil.copy2(src, dst)


core = sorted(glob.glob(os.path.join(top, "underload", "*.cpp")))
setup(
    version=version,
    ext_modules=[
        Extension(
            "zorp._zorp",
            sources=[rel(os.path.join(here, "src", "zorp", "_zorp.cpp"))] + [rel(p) for p in core],
            include_dirs=[rel(os.path.join(top, d)) for d in ("include", "underload", "bindings")],
            define_macros=[("_FILE_OFFSET_BITS", "64")],
            # As the library is built: the core needs none of the C++ runtime.
            extra_compile_args=["-std=c++17", "-fno-exceptions", "-fno-rtti", "-fvisibility=hidden"],
            language="c++",
        )
    ],
    cmdclass={"sdist": sdist_with_core},
)
