#!/usr/bin/env bash
# python_test.sh SOURCE_DIR BUILD_DIR ZORP_BIN
# Installs the Python module as its users would, into a fresh virtual
# environment (`pip install ./python --no-build-isolation`, offline, from a
# copy of the sources the package needs), and runs its pytest suite there
# against the command-line interpreter ZORP_BIN (ZORP_TEST_BIN overrides
# it, as for the other tests). Debian's Python is taken where there is one,
# so that setuptools, wheel and pytest come from its packages;
# ZORP_PYTHON names another.
set -eu
src=$1 build=$2 bin=${ZORP_TEST_BIN:-$3}
py=${ZORP_PYTHON:-}
if [ -z "$py" ]; then
  if [ -x /usr/bin/python3 ]; then py=/usr/bin/python3; else py=python3; fi
fi
"$py" -c 'import setuptools, wheel, pytest, venv' 2>/dev/null || {
  echo "SKIP: $py lacks setuptools, wheel, pytest or venv (python3-setuptools python3-wheel python3-pytest python3-venv)"
  exit 77
}
"$py" -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' || {
  echo "SKIP: no Python.h for $py (python3-dev)"
  exit 77
}
work="$build/python-test"
rm -rf "$work"
mkdir -p "$work/tree"
# What a checkout holds of what the package is built from.
cp -R "$src/python" "$src/include" "$src/underload" "$src/bindings" "$src/LICENSE" "$work/tree/"
rm -rf "$work/tree/python/build" "$work/tree/python/src/"*.egg-info
"$py" -m venv --system-site-packages "$work/venv"
(cd "$work/tree" && PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
  "$work/venv/bin/pip" install --no-build-isolation -q ./python)
# The source archive that would be published builds on its own, outside
# the tree, into a second environment.
(cd "$work/tree/python" && "$py" setup.py -q sdist -d "$work/sdist" >/dev/null 2>&1) || {
  echo "FAIL: setup.py sdist"
  exit 1
}
"$py" -m venv --system-site-packages "$work/venv-sdist"
PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 "$work/venv-sdist/bin/pip" install --no-build-isolation -q "$work"/sdist/zorp-*.tar.gz
(cd / && "$work/venv-sdist/bin/python" -c 'import zorp, sys; sys.exit(zorp.run("(sdist)S").stdout != b"sdist")') || {
  echo "FAIL: the module built from the source archive does not run"
  exit 1
}
# The tests run from outside the tree, so that `import zorp` finds the
# installed package only.
cd "$work"
ZORP_BIN=$bin ZORP_SOURCE=$src exec "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$src/python/tests"
