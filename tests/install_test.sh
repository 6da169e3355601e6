#!/usr/bin/env bash
# install_test.sh SOURCE_DIR BUILD_DIR
# Installs into a temporary prefix (and a DESTDIR), runs an example through
# the installed links from PATH, checks that the manual page renders without
# warnings, and that the Debian package holds the executable, both links and
# the page.
set -eu
src=$1 build=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zorpinst.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for n in zorpo zorpa; do
  [ "$(readlink "$tmp/prefix/bin/$n")" = zorp ] || fail "bin/$n is not a relative link to zorp"
  [ -e "$tmp/prefix/share/man/man1/$n.1" ] || fail "no $n(1)"
done
[ -f "$tmp/prefix/share/doc/zorp/examples/hello.ul" ] || fail "examples not installed"
grep -qF ".IR $tmp/prefix/share/doc/zorp ." "$tmp/prefix/share/man/man1/zorp.1" ||
  fail "the manual page does not name $tmp/prefix/share/doc/zorp"
mv "$tmp/prefix" "$tmp/moved"  # relative links survive a move
out=$(PATH="$tmp/moved/bin:/usr/bin:/bin" zorpo "$tmp/moved/share/doc/zorp/examples/hello.ul")
[ "$out" = "Hello, world!" ] || fail "zorpo from PATH printed '$out'"
out=$(printf '(x)S' | PATH="$tmp/moved/bin:/usr/bin:/bin" zorpa)
[ "$out" = "x" ] || fail "zorpa from PATH printed '$out'"

DESTDIR="$tmp/dest" cmake --install "$build" --prefix /opt/zorp >/dev/null
[ -x "$tmp/dest/opt/zorp/bin/zorp" ] || fail "DESTDIR not honoured"

warn=$(groff -man -ww -z "$tmp/moved/share/man/man1/zorp.1" 2>&1) || fail "groff failed"
[ -z "$warn" ] || fail "manual page warnings: $warn"
MANWIDTH=80 man -l "$tmp/moved/share/man/man1/zorpo.1" 2>/dev/null | grep -q "zorpo \[-dN\] \[inputfile\]" ||
  fail "zorpo(1) does not show the manual page"

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null) || fail "cpack failed"
deb=$(ls "$tmp"/*.deb)
contents=$(dpkg-deb --contents "$deb")
for f in ./usr/bin/zorp "./usr/bin/zorpo -> zorp" "./usr/bin/zorpa -> zorp" ./usr/share/man/man1/zorp.1; do
  grep -qF -- "$f" <<<"$contents" || fail "package lacks $f"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/zorp.1 | grep -qF ".IR /usr/share/doc/zorp ." ||
  fail "the packaged manual page does not name /usr/share/doc/zorp"
echo "install, links, manual page and package: ok"
