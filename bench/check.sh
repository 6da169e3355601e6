#!/usr/bin/env bash
# bench/check.sh ZORP PEER
#
# A quick check of the benchmark's parts, run by CTest:
#  1. the benchmark programs at a tiny size: both interpreters must print
#     exactly what bench/programs.py expects, with its exit status;
#  2. programs that end in every failure a level-0 run can meet, and a few
#     that print: the peer must write the same bytes on stdout and stderr as
#     zorp and end with the same status.
# Exits 77 (skipped) without python3.
set -u
command -v python3 >/dev/null || { echo "skipped: no python3 to run bench/programs.py"; exit 77; }
zorp=$1 peer=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zorpcheck.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0

python3 "$here/programs.py" --outdir "$work/progs" --scale 0.002 longtext=0.05 || exit 1
while IFS=$'\t' read -r name _ sum rc _; do
  case $name in \#*) continue ;; esac
  for bin in "$zorp" "$peer"; do
    got=0
    timeout 20 "$bin" -o "$work/progs/$name.ul" >"$work/out" 2>"$work/err" || got=$?
    gotsum=$(sha256sum <"$work/out" | cut -d' ' -f1)
    if [ "$gotsum" != "$sum" ] || [ "$got" != "$rc" ]; then
      echo "FAIL $name: $bin exited $got with stdout $gotsum, expected $rc and $sum"
      head -c 300 "$work/err"; fail=1
    fi
  done
done <"$work/progs/EXPECTED.tsv"

# One program per line, with printf %b escapes.
while IFS= read -r src; do
  printf '%b' "$src" >"$work/p.ul"
  for who in zorp peer; do
    bin=$zorp; [ $who = peer ] && bin=$peer
    rc=0; "$bin" -o "$work/p.ul" >"$work/$who.out" 2>"$work/$who.err" || rc=$?
    echo "$rc" >"$work/$who.rc"
  done
  for s in out err rc; do
    cmp -s "$work/zorp.$s" "$work/peer.$s" ||
      { echo "FAIL '$src': std$s differs: zorp $(od -c "$work/zorp.$s" | head -3), peer $(od -c "$work/peer.$s" | head -3)"; fail=1; }
  done
done <<'EOF'

(Hi)S
(a)(b)~SS(x)aS()aS()S
(x)(y)(z)a~a~*~a*^SSS
(:aSS):aSS
(y)(z)(!(S)^):(S)*^
(x)(a)S b
(a)S\n
(\xe2\x98\x83)S\xe2\x98\x83
(\xf8\x88\x80\x80\x80\xfd\xbf\xbf\xbf\xbf\xbf)S\xfd\xbf\xbf\xbf\xbf\xbf
\x00
(x)!!
(x)S:
~
(x)~
(x)S*
(x)*
a
S
^
(a)S)
(()
(x)S(\x80)
(\xfe)
(\xff)
(\xc0\x80)
(\xe0\x83\xa9)
(\xfc\x80\x90\x80\x80\x80)
(\xc0A)
(\xe2\x98
EOF

# The command line: a file that cannot be opened, standard input, usage.
for args in "-o $work/nofile" "-o" "" "-o a b" "-d3"; do
  for who in zorp peer; do
    bin=$zorp; [ $who = peer ] && bin=$peer
    # shellcheck disable=SC2086  # the arguments are meant to split
    rc=0; printf '(in)S' | "$bin" $args >"$work/$who.out" 2>"$work/$who.err" || rc=$?
    echo "$rc" >"$work/$who.rc"
  done
  for s in out err rc; do
    cmp -s "$work/zorp.$s" "$work/peer.$s" || { echo "FAIL arguments '$args': std$s differs"; fail=1; }
  done
done
[ $fail = 0 ] && echo "benchmark programs and peer agree"
exit $fail
