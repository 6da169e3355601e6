#!/usr/bin/env bash
# deb_split_test.sh SOURCE_DIR DIR
# Checks the library's Debian packages in DIR: libzorp0 holds the shared
# library alone (Section libs, Multi-Arch: same, shlibs, symbols and the
# ldconfig trigger), libzorp-dev the header, the static library, the link to
# the shared one, zorp.pc and the CMake package and needs the same version
# of libzorp0; each has its copyright and changelog.Debian.gz. Installed
# with dpkg into a temporary root, they build C11 clients (README.md's
# example) through pkg-config and find_package, which then run.
set -eu
src=$1 dir=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zorpdeb.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

lib=$(ls "$dir"/libzorp0_*.deb) || fail "no libzorp0 package in $dir"
dev=$(ls "$dir"/libzorp-dev_*.deb) || fail "no libzorp-dev package in $dir"
version=$(dpkg-deb -f "$lib" Version)
f() { dpkg-deb -f "$1" "$2"; }
[ "$(f "$lib" Section)" = libs ] || fail "libzorp0 is not in Section libs"
[ "$(f "$dev" Section)" = libdevel ] || fail "libzorp-dev is not in Section libdevel"
for d in "$lib" "$dev"; do
  [ "$(f "$d" Multi-Arch)" = same ] || fail "$(basename "$d") is not Multi-Arch: same"
  [ "$(f "$d" Source)" = zorp ] || fail "$(basename "$d") does not name the source zorp"
done
[ "$(f "$dev" Depends)" = "libzorp0 (= $version)" ] || fail "libzorp-dev depends on '$(f "$dev" Depends)'"
[ "$(f "$lib" Description | head -1)" != "$(f "$dev" Description | head -1)" ] ||
  fail "the two packages have the same summary"
dpkg-deb -e "$lib" "$tmp/ctl"
grep -qx "libzorp 0 libzorp0 (>= $version)" "$tmp/ctl/shlibs" || fail "libzorp0's shlibs: $(cat "$tmp/ctl/shlibs")"
grep -qx 'libzorp.so.0 libzorp0 #MINVER#' "$tmp/ctl/symbols" || fail "libzorp0's symbols file names no libzorp.so.0"
grep -qx " zorp_run@Base ${version%-*}" "$tmp/ctl/symbols" || fail "libzorp0's symbols file lacks zorp_run"
! grep -v '^[*l]' "$tmp/ctl/symbols" | grep -qv ' zorp_' || fail "libzorp0 exports more than zorp_ names"
grep -qx 'activate-noawait ldconfig' "$tmp/ctl/triggers" || fail "libzorp0 has no ldconfig trigger"
[ ! -e "$tmp/ctl/postinst" ] && [ ! -e "$tmp/ctl/postrm" ] || fail "libzorp0 has maintainer scripts"

contents() { dpkg-deb --contents "$1" | awk '{print $6}' | grep -v '/$'; }
contents "$lib" >"$tmp/lib.list"
contents "$dev" >"$tmp/dev.list"
for p in lib:libzorp0 dev:libzorp-dev; do
  for doc in copyright changelog.Debian.gz; do
    grep -qx "./usr/share/doc/${p#*:}/$doc" "$tmp/${p%%:*}.list" || fail "${p#*:} lacks its $doc"
  done
done
! grep -vE '^\./usr/share/(doc|lintian/overrides)/' "$tmp/lib.list" | grep -qvE '^\./usr/lib/([^/]*/)?libzorp\.so\.0(\.[0-9.]+)?$' ||
  fail "libzorp0 holds more than the shared library: $(cat "$tmp/lib.list")"
for re in '/usr/include/zorp\.h' '/usr/lib/([^/]*/)?libzorp\.a' '/usr/lib/([^/]*/)?libzorp\.so' \
  '/usr/lib/([^/]*/)?pkgconfig/zorp\.pc' '/usr/lib/([^/]*/)?cmake/zorp/zorpConfig\.cmake'; do
  grep -qE "^\.$re\$" "$tmp/dev.list" || fail "libzorp-dev lacks $re"
done
! grep -qE 'libzorp\.so\.|/bin/' "$tmp/dev.list" || fail "libzorp-dev holds the shared library or an executable"

# Installed with dpkg into an empty root, where libzorp0's own dependencies
# (libc6) are recorded as present: libzorp-dev alone is refused for want of
# libzorp0, the two together install.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
arch=$(f "$lib" Architecture)
for p in $(f "$lib" Depends | tr ',|' '\n\n' | sed 's/(.*//; s/:.*//; s/ //g' | sort -u); do
  printf 'Package: %s\nStatus: install ok installed\nVersion: 999\nArchitecture: %s\nMulti-Arch: same\nMaintainer: none <none@none.invalid>\nDescription: present\n\n' \
    "$p" "$arch"
  : >"$root/var/lib/dpkg/info/$p:$arch.list"; : >"$root/var/lib/dpkg/info/$p:$arch.md5sums"
done >"$root/var/lib/dpkg/status"
dpk() { dpkg --root="$root" --force-not-root --force-script-chrootless --log=/dev/null "$@"; }
! dpk -i "$dev" >"$tmp/dpkg.out" 2>&1 || fail "dpkg installs libzorp-dev without libzorp0"
grep -qF "depends on libzorp0 (= $version)" "$tmp/dpkg.out" || fail "dpkg refused libzorp-dev otherwise: $(cat "$tmp/dpkg.out")"
dpk --remove libzorp-dev >/dev/null 2>&1 || true
dpk -i "$lib" "$dev" >"$tmp/dpkg.out" 2>&1 || fail "dpkg does not install the two: $(cat "$tmp/dpkg.out")"
dpk --audit >"$tmp/dpkg.out" 2>&1 && [ ! -s "$tmp/dpkg.out" ] || fail "dpkg --audit: $(cat "$tmp/dpkg.out")"
libdir=$(dirname "$(ls "$root"/usr/lib/libzorp.so "$root"/usr/lib/*/libzorp.so 2>/dev/null | head -1)")
[ -e "$libdir/libzorp.so" ] || fail "libzorp.so does not lead to the shared library"
awk '/^## Embedding/{e=1} e&&/^```c$/{c=1;next} c&&/^```$/{exit} c' "$src/README.md" >"$tmp/hello.c"
[ -s "$tmp/hello.c" ] || fail "no C example under Embedding in README.md"
pc() { PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --define-variable=prefix="$root/usr" "$@" zorp; }
[ "$(pc --variable=libdir)" = "$libdir" ] || fail "zorp.pc names libdir $(pc --variable=libdir), not $libdir"
cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$tmp/hello.c" -o "$tmp/hello" $(pc --cflags --libs) ||
  fail "the README example does not build against the packages with pkg-config"
readelf -d "$tmp/hello" | grep -q 'NEEDED.*\[libzorp\.so\.0\]' || fail "the client does not need libzorp.so.0"
[ "$(LD_LIBRARY_PATH="$libdir" "$tmp/hello")" = "Hello, world!" ] || fail "the client built against the packages failed"
cc -std=c11 "$tmp/hello.c" -o "$tmp/hello-static" $(pc --cflags) "$libdir/libzorp.a" ||
  fail "the README example does not build with the packaged static library"
[ "$("$tmp/hello-static")" = "Hello, world!" ] || fail "the static client failed"
mkdir "$tmp/cm" && cp "$tmp/hello.c" "$tmp/cm/"
cat >"$tmp/cm/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(zorpclient LANGUAGES C)
set(CMAKE_C_STANDARD 11)
find_package(zorp 0.1 REQUIRED)
add_executable(hello hello.c)
target_link_libraries(hello PRIVATE zorp::zorp)
CM
cmake -S "$tmp/cm" -B "$tmp/cm/build" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null ||
  fail "find_package(zorp) does not find the packaged CMake files"
cmake --build "$tmp/cm/build" >/dev/null || fail "the CMake client does not build against the packages"
[ "$(LD_LIBRARY_PATH="$libdir" "$tmp/cm/build/hello")" = "Hello, world!" ] || fail "the CMake-built client failed"
echo "libzorp0 and libzorp-dev: split, and a client builds and runs: ok"
