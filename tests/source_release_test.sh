#!/usr/bin/env bash
# source_release_test.sh DIST WORK [JOBS]
# Checks what `make dist` wrote to DIST, and the source release among it:
#  - every entry of every archive and package (data and control) is a
#    directory 0755, a file 0644 or 0755, or a link: nothing of the
#    builder's umask;
#  - the source tarball zorp-VERSION.tar.gz, unpacked into WORK, is a tree
#    without git that builds as a newcomer builds it: `make run`, then
#    README.md's Install commands as printed (DIR a temporary prefix), then
#    `make check`, which must run the suite (not find it gone);
#  - `make dist` there, under umask 077, gives the same bytes as DIST for
#    every binary archive and package.
set -eu
dist=$(cd "$1" && pwd) work=$2 jobs=${3:-4}
fail() { echo "FAIL: $*" >&2; exit 1; }

# The modes, from the listings: tar and dpkg-deb print them as ls does.
modes() { awk '$1 !~ /^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x|l.........)$/ {print; bad=1} END {exit bad}'; }
for f in "$dist"/*.tar.gz; do
  tar -tvzf "$f" | modes || fail "$(basename "$f"): entries with other modes"
done
for f in "$dist"/*.deb; do
  dpkg-deb -c "$f" | modes || fail "$(basename "$f"): data with other modes"
  dpkg-deb --ctrl-tarfile "$f" | tar -tvf - | modes || fail "$(basename "$f"): control files with other modes"
done
for f in "$dist"/*.zip; do
  zipinfo "$f" | awk '/^[-dl][-rwx]{9} / && $1 !~ /^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x|l.........)$/ {print; bad=1} END {exit bad}' ||
    fail "$(basename "$f"): entries with other modes"
done

src=$(ls "$dist"/zorp-*.tar.gz | grep -E '/zorp-[0-9.]+\.tar\.gz$') || fail "no source tarball in $dist"
name=$(basename "$src" .tar.gz)
rm -rf "$work" && mkdir -p "$work"
work=$(cd "$work" && pwd)
tar -xzf "$src" -C "$work"
tree=$work/$name
[ -d "$tree" ] || fail "$(basename "$src") does not unpack into $name/"
[ ! -e "$tree/.git" ] || fail "the source tarball holds .git"
grep -qx '[0-9]\+' "$tree/SOURCE_DATE_EPOCH" || fail "the source tarball has no SOURCE_DATE_EPOCH"
# The tree is unpacked inside the clone: git must not find the clone from it.
export GIT_CEILING_DIRECTORIES=$work
unset SOURCE_DATE_EPOCH
# make as a newcomer runs it, not as a part of this make (make test).
unset MAKEFLAGS MFLAGS MAKELEVEL
cd "$tree"

make run JOBS="$jobs" >"$work/run.log" 2>&1 || fail "make run failed: $(tail -5 "$work/run.log")"
grep -qF 'Hello, world!' "$work/run.log" || fail "make run did not say Hello"
awk '/^## Install/{i=1; next} i && /^## /{exit} i && /^    cmake /{sub(/^    /, ""); sub(/ +#.*/, ""); print}' README.md >"$work/install.sh"
grep -q -- '--install' "$work/install.sh" || fail "no Install commands in README.md"
sed -i "s|DIR|$work/prefix|" "$work/install.sh"
bash -e "$work/install.sh" >"$work/install.log" 2>&1 || fail "README.md's Install failed: $(tail -5 "$work/install.log")"
[ "$("$work/prefix/bin/zorp" -o examples/hello.ul)" = "Hello, world!" ] || fail "the installed zorp does not run"
make check JOBS="$jobs" >"$work/check.log" 2>&1 || fail "make check failed: $(tail -20 "$work/check.log")"
grep -qE '^100% tests passed, 0 tests failed out of [1-9]' "$work/check.log" || fail "make check ran no suite: $(tail -5 "$work/check.log")"

(umask 077 && make dist JOBS="$jobs" >"$work/dist.log" 2>&1) || fail "make dist in the source tree failed: $(tail -5 "$work/dist.log")"
grep -v " $name\.tar\.gz\$" "$dist/SHA256SUMS" | diff - "$tree/dist/SHA256SUMS" ||
  fail "the source release under umask 077 gives other bytes than the clone"
echo "source release: builds, README's Install and make check, the same packages under umask 077, modes: ok"
