#!/usr/bin/env bash
# shipped_elf_test.sh DIST
# Checks the ELF files in the Debian packages in DIST as they ship: every
# zorp executable static (no interpreter), static-pie where Debian's C
# library has the start file for it (amd64, i386, arm64), with a build-id
# and no .comment section; libzorp.so.0 with a build-id, bound at start
# (BIND_NOW), calling the C library's checked functions (_FORTIFY_SOURCE),
# and, like libzorp.a, without .comment.
set -eu
dist=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zorpelf.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for deb in "$dist"/*.deb; do
  name=$(basename "$deb")
  rm -rf "$tmp/x" && dpkg-deb -x "$deb" "$tmp/x"
  for f in $(cd "$tmp/x" && find . -type f \( -path '*/bin/zorp' -o -name 'libzorp.so.*' -o -name libzorp.a \)); do
    elf=$tmp/x/$f
    ! readelf -S -W "$elf" | grep -q ' \.comment ' || fail "$name: $f has a .comment section"
    case $f in
      *.a) continue ;;
    esac
    readelf -n "$elf" | grep -q 'Build ID' || fail "$name: $f has no build-id"
    case $f in
      */bin/zorp)
        ! readelf -l "$elf" | grep -q INTERP || fail "$name: $f is not static"
        case $name in
          *_amd64.deb | *_i386.deb | *_arm64.deb)
            readelf -h "$elf" | grep -q 'Type: *DYN' || fail "$name: $f is not static-pie" ;;
        esac ;;
      *libzorp.so.*)
        readelf -d "$elf" | grep -q 'BIND_NOW' || fail "$name: $f is not bound at start"
        nm -D "$elf" | grep -q ' U __[a-z]*_chk' || fail "$name: $f calls no checked function" ;;
    esac
  done
done
echo "shipped ELF files: static(-pie), build-id, no .comment, BIND_NOW and fortified library: ok"
