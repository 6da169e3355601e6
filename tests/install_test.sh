#!/usr/bin/env bash
# install_test.sh SOURCE_DIR BUILD_DIR
# Installs into a temporary prefix (and a DESTDIR), runs an example through
# the installed links from PATH, checks that the manual page renders without
# warnings, and that the Debian package holds the executable (stripped), both
# links, the compressed page, the copyright file and the changelog.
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
for f in ./usr/bin/zorp "./usr/bin/zorpo -> zorp" "./usr/bin/zorpa -> zorp" ./usr/share/man/man1/zorp.1.gz \
  "./usr/share/man/man1/zorpo.1.gz -> zorp.1.gz" "./usr/share/man/man1/zorpa.1.gz -> zorp.1.gz" \
  ./usr/share/doc/zorp/copyright ./usr/share/doc/zorp/changelog.Debian.gz; do
  grep -qF -- "$f" <<<"$contents" || fail "package lacks $f"
done
! grep -qE '/man1/zorp\.1$|/LICENSE$' <<<"$contents" || fail "package holds an uncompressed page or a LICENSE"
mkdir "$tmp/deb" && dpkg-deb -x "$deb" "$tmp/deb"
gzip -dc "$tmp/deb/usr/share/man/man1/zorp.1.gz" | grep -qF ".IR /usr/share/doc/zorp ." ||
  fail "the packaged manual page does not name /usr/share/doc/zorp"
grep -qx "License: Expat" "$tmp/deb/usr/share/doc/zorp/copyright" || fail "copyright names no license"
grep -qF "$(sed -n 's/^Permission/&/p' "$src/LICENSE")" "$tmp/deb/usr/share/doc/zorp/copyright" ||
  fail "copyright lacks the license text"
maint=$(dpkg-deb -f "$deb" Maintainer)
version=$(dpkg-deb -f "$deb" Version)
gzip -dc "$tmp/deb/usr/share/doc/zorp/changelog.Debian.gz" | head -1 | grep -qF "zorp ($version) " ||
  fail "changelog does not start with version $version"
gzip -dc "$tmp/deb/usr/share/doc/zorp/changelog.Debian.gz" | grep -qF -- " -- $maint  " ||
  fail "changelog is not signed by the maintainer '$maint'"
# Stripped: the packaged executable has no symbol table.
if command -v readelf >/dev/null; then
  ! readelf -S "$tmp/deb/usr/bin/zorp" | grep -q '\.symtab' || fail "the packaged zorp is not stripped"
fi
echo "install, links, manual page and package: ok"
