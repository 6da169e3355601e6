#!/usr/bin/env bash
# wine_pipe_test.sh WINE_RUN ZORP_EXE
# The Windows executable under wine, its standard output a pipe of the host
# whose reader takes the first 10 bytes of a 2 MiB text and goes away in
# the middle of the write (head -c 10): the failed write is a broken pipe,
# as when the reader had gone before the first write, not the C runtime's
# "Invalid argument". (A pipe made inside wine does not show the fault.)
set -u
wine=$1 exe=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zorpwine.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
{ printf '('; head -c $((1 << 21)) /dev/zero | tr '\0' x; printf ')S'; } >"$tmp/big.ul"
{ "$wine" "$exe" -o "$tmp/big.ul" 2>"$tmp/err"; echo $? >"$tmp/rc"; } | head -c 10 >"$tmp/out"
[ "$(cat "$tmp/out")" = xxxxxxxxxx ] || fail "the reader got '$(head -c 20 "$tmp/out")'"
grep -qxF "Error: Could not write to standard output: Broken pipe" "$tmp/err" || fail "standard error: $(cat "$tmp/err")"
[ "$(cat "$tmp/rc")" = 1 ] || fail "status $(cat "$tmp/rc")"
echo "a host pipe whose reader goes away mid-write: Broken pipe: ok"
