#!/usr/bin/env bash
# wine_output_test.sh WINE_RUN ZORP_EXE
# The Windows executable's standard output under wine, where wine hands it
# a stream of the host:
#  - a pipe whose reader takes the first 10 bytes of a 2 MiB text and goes
#    away in the middle of the write (head -c 10): the failed write is a
#    broken pipe, as when the reader had gone before the first write, not
#    the C runtime's "Invalid argument" (a pipe made inside wine does not
#    show the fault);
#  - a terminal (through script), which wine makes a console in code page
#    437: the UTF-8 output reaches it as the characters it encodes, where
#    bytes written as they are would show in that code page.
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

if command -v script >/dev/null; then
  printf '(h\303\251\342\202\254)S' >"$tmp/text.ul"
  LC_ALL=C.UTF-8 script -qec "'$wine' '$exe' -o '$tmp/text.ul'" /dev/null </dev/null >"$tmp/tty" 2>&1
  # The terminal's bytes less wine's cursor escapes.
  sed 's/\x1b\[[?0-9;]*[A-Za-z]//g' "$tmp/tty" | grep -qF "$(printf 'h\303\251\342\202\254')" ||
    fail "the console showed '$(sed 's/\x1b\[[?0-9;]*[A-Za-z]//g' "$tmp/tty" | od -c | head -3)'"
fi
echo "under wine: a host pipe whose reader goes away mid-write is a broken pipe; a console shows UTF-8: ok"
