#!/usr/bin/env bash
# install_test.sh SOURCE_DIR BUILD_DIR [clients|noclients]
# Installs into a temporary prefix (and a DESTDIR), runs an example through
# the installed links from PATH, builds C11 clients of the installed library
# (README.md's example among them) through pkg-config and find_package,
# checks that the manual page renders without warnings and has the version
# of zorp.pc, that the Debian package zorp holds the executable (stripped),
# both links, the compressed page and guide, the copyright file and both
# changelogs, with the right Installed-Size and the same bytes under umask
# 077, and that the library is in libzorp0 and libzorp-dev
# (tests/deb_split_test.sh).
set -eu
src=$1 build=$2 clients=${3:-clients}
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
# The page's title has the version zorp.pc has (both from zorp.h).
pcversion=$(sed -n 's/^Version: //p' "$build/zorp.pc")
head -1 "$tmp/prefix/share/man/man1/zorp.1" | grep -qF "\"zorp $pcversion\"" ||
  fail "the manual page's title does not name version $pcversion: $(head -1 "$tmp/prefix/share/man/man1/zorp.1")"
mv "$tmp/prefix" "$tmp/moved"  # relative links survive a move
out=$(PATH="$tmp/moved/bin:/usr/bin:/bin" zorpo "$tmp/moved/share/doc/zorp/examples/hello.ul")
[ "$out" = "Hello, world!" ] || fail "zorpo from PATH printed '$out'"
out=$(printf '(x)S' | PATH="$tmp/moved/bin:/usr/bin:/bin" zorpa)
[ "$out" = "x" ] || fail "zorpa from PATH printed '$out'"

DESTDIR="$tmp/dest" cmake --install "$build" --prefix /opt/zorp >/dev/null
[ -x "$tmp/dest/opt/zorp/bin/zorp" ] || fail "DESTDIR not honoured"

# The library as a C11 host builds against it: through pkg-config, and
# through find_package in CMake, with the example that README.md prints.
if [ "$clients" = clients ]; then
lib="$tmp/moved"
awk '/^## Embedding/{e=1} e&&/^```c$/{c=1;next} c&&/^```$/{exit} c' "$src/README.md" >"$tmp/hello.c"
[ -s "$tmp/hello.c" ] || fail "no C example under Embedding in README.md"
cat >"$tmp/client.c" <<'C'
#include <string.h>
#include <zorp.h>
static int keep(void *ud, const void *p, size_t n) { if (n) memcpy(ud, p, n < 8 ? n : 8); return 0; }
int main(void) {
  char out[9] = {0};
  zorp_State *Z = zorp_new(NULL, NULL);
  zorp_setoutput(Z, keep, out);
  int st = zorp_run(Z, "(linked)S", 9);
  zorp_free(Z);
  return st == ZORP_OK && strcmp(out, "linked") == 0 ? 0 : 1;
}
C
# The prefix was moved: pkg-config is told where it is now.
pc() { PKG_CONFIG_PATH="$lib/lib/pkgconfig:$lib/$(cd "$lib" && ls -d lib/*/pkgconfig 2>/dev/null | head -1)" \
  pkg-config --define-variable=prefix="$lib" "$@" zorp; }
libdir=$(pc --variable=libdir)
for f in hello client; do
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$tmp/$f.c" -o "$tmp/$f" $(pc --cflags --libs) ||
    fail "$f.c does not build with pkg-config"
  LD_LIBRARY_PATH="$libdir" "$tmp/$f" >"$tmp/$f.out" || fail "$f (pkg-config) failed"
  cc -std=c11 "$tmp/$f.c" -o "$tmp/$f-static" $(pc --cflags) "$libdir/libzorp.a" ||
    fail "$f.c does not build with the static library"
  "$tmp/$f-static" >/dev/null || fail "$f (static) failed"
done
[ "$(cat "$tmp/hello.out")" = "Hello, world!" ] || fail "the README example printed '$(cat "$tmp/hello.out")'"
# libzorp.a exports the zorp_ calls alone, and links into a shared object
# (a plugin) that a host loads with dlopen.
! nm -g --defined-only "$libdir/libzorp.a" | grep -E ' [A-Z] ' | grep -qv ' zorp_' ||
  fail "libzorp.a exports more than zorp_ names: $(nm -g --defined-only "$libdir/libzorp.a" | grep -E ' [A-Z] ' | grep -v ' zorp_' | head -3)"
sed 's/^int main(void)/int plugin_run(void)/' "$tmp/client.c" >"$tmp/plugin.c"
cc -std=c11 -shared -fPIC -Wl,-z,defs "$tmp/plugin.c" -o "$tmp/plugin.so" $(pc --cflags) "$libdir/libzorp.a" ||
  fail "libzorp.a does not link into a shared object"
! nm -D --defined-only "$tmp/plugin.so" | grep -q '_ZN4zorp' || fail "the plugin exports the core's internal names"
cat >"$tmp/host.c" <<'C'
#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char **argv) {
  void *h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!h) { fprintf(stderr, "%s\n", dlerror()); return 2; }
  int (*run)(void) = (int (*)(void))dlsym(h, "plugin_run");
  return run ? run() : 3;
}
C
cc -std=c11 "$tmp/host.c" -o "$tmp/host" -ldl || fail "the dlopen host does not build"
"$tmp/host" "$tmp/plugin.so" || fail "the plugin loaded with dlopen failed"
readelf -d "$tmp/client" | grep -q 'libzorp.so.0' || fail "the client is not linked with libzorp.so.0"
mkdir -p "$tmp/cm"
cp "$tmp/hello.c" "$tmp/client.c" "$tmp/cm/"
cat >"$tmp/cm/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(zorpclient LANGUAGES C)
set(CMAKE_C_STANDARD 11)
find_package(zorp 0.1 REQUIRED)
add_executable(hello hello.c)
target_link_libraries(hello PRIVATE zorp::zorp)
add_executable(client client.c)
target_link_libraries(client PRIVATE zorp::zorp_static)
CM
cmake -S "$tmp/cm" -B "$tmp/cm/build" -DCMAKE_PREFIX_PATH="$lib" >/dev/null || fail "find_package(zorp) failed"
cmake --build "$tmp/cm/build" >/dev/null || fail "the CMake client does not build"
[ "$("$tmp/cm/build/hello")" = "Hello, world!" ] || fail "the CMake-built README example failed"
"$tmp/cm/build/client" || fail "the CMake-built static client failed"
fi

warn=$(groff -man -ww -z "$tmp/moved/share/man/man1/zorp.1" 2>&1) || fail "groff failed"
[ -z "$warn" ] || fail "manual page warnings: $warn"
MANWIDTH=80 man -l "$tmp/moved/share/man/man1/zorpo.1" 2>/dev/null | grep -q "zorpo \[-dN\] \[inputfile\]" ||
  fail "zorpo(1) does not show the manual page"

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null) || fail "cpack failed"
deb=$(ls "$tmp"/zorp_*.deb)
# The builder's umask does not reach the packages: the same bytes under 077.
mkdir "$tmp/umask"
(umask 077 && cd "$tmp/umask" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null) || fail "cpack failed under umask 077"
for d in "$tmp"/*.deb; do
  cmp -s "$d" "$tmp/umask/$(basename "$d")" || fail "$(basename "$d") differs when built under umask 077"
  # Installed-Size as dpkg-gencontrol counts it: each file and link in KiB
  # rounded up (a link's size is its target's length), 1 for each other entry.
  kib=$(dpkg-deb -c "$d" | awk '{ if ($1 ~ /^l/) { n = length($NF) } else if ($1 ~ /^d/) { s += 1; next } else n = $3
    s += int((n + 1023) / 1024) } END { print s }')
  [ "$(dpkg-deb -f "$d" Installed-Size)" = "$kib" ] ||
    fail "$(basename "$d"): Installed-Size $(dpkg-deb -f "$d" Installed-Size), not $kib"
  dpkg-deb -c "$d" | awk '{print $6; exit}' | grep -qx './' || fail "$(basename "$d") has no ./ entry"
done
# The library is packaged apart: libzorp0 and libzorp-dev.
if [ "$clients" = clients ]; then
  "$src/tests/deb_split_test.sh" "$src" "$tmp" >/dev/null
  ! dpkg-deb --contents "$deb" | grep -qE 'libzorp|zorp\.h|zorp\.pc' || fail "the zorp package holds the library"
fi
contents=$(dpkg-deb --contents "$deb")
for f in ./usr/bin/zorp "./usr/bin/zorpo -> zorp" "./usr/bin/zorpa -> zorp" ./usr/share/man/man1/zorp.1.gz \
  "./usr/share/man/man1/zorpo.1.gz -> zorp.1.gz" "./usr/share/man/man1/zorpa.1.gz -> zorp.1.gz" \
  ./usr/share/doc/zorp/copyright ./usr/share/doc/zorp/changelog.Debian.gz ./usr/share/doc/zorp/changelog.gz \
  ./usr/share/doc/zorp/README.md.gz; do
  grep -qF -- "$f" <<<"$contents" || fail "package lacks $f"
done
! grep -qE '/man1/zorp\.1$|/LICENSE$' <<<"$contents" || fail "package holds an uncompressed page or a LICENSE"
# Nothing in /usr/share/doc over 4 KiB uncompressed.
! dpkg-deb -c "$deb" | awk '$3 > 4096 && $6 ~ /^\.\/usr\/share\/doc\// && $6 !~ /\.gz$/' | grep -q . ||
  fail "uncompressed documentation: $(dpkg-deb -c "$deb" | awk '$3 > 4096 && $6 ~ /doc/ && $6 !~ /\.gz$/')"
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
gzip -dc "$tmp/deb/usr/share/doc/zorp/changelog.gz" | cmp -s - "$src/NEWS" || fail "changelog.gz is not NEWS"
# The guide in the package is the user's part of README.md.
gzip -dc "$tmp/deb/usr/share/doc/zorp/README.md.gz" >"$tmp/guide.md"
grep -qx '## Usage' "$tmp/guide.md" && ! grep -qx '## Development' "$tmp/guide.md" ||
  fail "the packaged guide is not the user's part of README.md"
# Stripped: the packaged executable has no symbol table.
if command -v readelf >/dev/null; then
  ! readelf -S "$tmp/deb/usr/bin/zorp" | grep -q '\.symtab' || fail "the packaged zorp is not stripped"
fi
echo "install, links, manual page, library clients and package: ok"
