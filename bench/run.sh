#!/usr/bin/env bash
# bench/run.sh [PEER_SOURCE]
#
# Builds zorp (Release) and the copying peer interpreter (default
# ../shared/bench/naive.cpp), generates the benchmark programs, and runs both
# on every program, alternating, REPEAT times (default 3). Prints the median
# wall time and peak RSS of each, the ratio zorp/peer, and the geometric
# mean of the time ratios. Where the peer does not finish within TIMEOUT
# seconds (default 60) the ratio is a bound ("<").
# Then, unless NO_CALLGRIND is set, instruction counts of both under
# valgrind --tool=callgrind at small sizes: repeatable on a noisy machine.
#
# Environment: REPEAT, TIMEOUT, SCALE (program sizes, default 1), ONLY="a b",
# CG_SCALE (sizes for the instruction counts, default 0.02).
set -eu
cd "$(dirname "$0")/.."
root=$PWD
peer_src=${1:-$root/../shared/bench/naive.cpp}
gen=$(dirname "$peer_src")/make_programs.py
repeat=${REPEAT:-3}
timeout_s=${TIMEOUT:-60}
work=$(mktemp -d "${TMPDIR:-/tmp}/zorpbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
zorp=$root/build-bench/zorp
g++ -O2 -std=c++17 -o "$work/peer" "$peer_src"
peer=$work/peer
python3 "$gen" --outdir "$work/progs" --scale "${SCALE:-1}" >/dev/null

# one BIN PROG -> "seconds rss_kib status"
one() {
  local out=$work/out rc=0
  /usr/bin/time -f '%e %M' -o "$work/time" timeout -k 5 "$timeout_s" "$1" -o "$2" >"$out" 2>/dev/null || rc=$?
  read -r t m < <(tail -n 1 "$work/time")
  local sum; sum=$(sha256sum <"$out" | cut -d' ' -f1)
  local st=ok
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then st=TIMEOUT
  elif [ "$sum" != "$want_sum" ] || [ "$rc" != "$want_rc" ]; then st=WRONG; fi
  echo "$t $m $st"
}
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

printf '%-11s | %8s %9s | %8s %9s | %7s %7s\n' program "peer s" "peer MiB" "zorp s" "zorp MiB" "time" "memory"
logsum=0; n=0
while IFS=$'\t' read -r name _ want_sum want_rc _; do
  case $name in ''|\#*) continue ;; esac
  if [ -n "${ONLY:-}" ]; then case " $ONLY " in *" $name "*) ;; *) continue ;; esac; fi
  prog=$work/progs/$name.ul
  : >"$work/a"; : >"$work/b"; sta=ok; stb=ok
  for ((k = 0; k < repeat; k++)); do
    read -r t m s < <(one "$peer" "$prog"); echo "$t $m" >>"$work/a"; [ "$s" = ok ] || sta=$s
    read -r t m s < <(one "$zorp" "$prog"); echo "$t $m" >>"$work/b"; [ "$s" = ok ] || stb=$s
    [ "$sta" = TIMEOUT ] && [ $k -ge 0 ] && break  # one timeout of the peer is enough
  done
  ta=$(cut -d' ' -f1 "$work/a" | median); ma=$(cut -d' ' -f2 "$work/a" | sort -n | tail -1)
  tb=$(cut -d' ' -f1 "$work/b" | median); mb=$(cut -d' ' -f2 "$work/b" | sort -n | tail -1)
  if [ "$stb" != ok ]; then ratio=$stb; mratio=-
  elif [ "$sta" = TIMEOUT ]; then ratio=$(awk -v b="$tb" -v l="$timeout_s" 'BEGIN { printf "<%.3f", b / l }'); mratio=-
    logsum=$(awk -v s="$logsum" -v b="$tb" -v l="$timeout_s" 'BEGIN { printf "%.6f", s + log((b < 0.01 ? 0.01 : b) / l) }'); n=$((n + 1))
  elif [ "$sta" != ok ]; then ratio="peer:$sta"; mratio=-
  else
    ratio=$(awk -v a="$ta" -v b="$tb" 'BEGIN { if (a < 0.01) a = 0.01; if (b < 0.01) b = 0.01; printf "%.2f", b / a }')
    mratio=$(awk -v a="$ma" -v b="$mb" 'BEGIN { printf "%.2f", b / a }')
    logsum=$(awk -v s="$logsum" -v r="$ratio" 'BEGIN { printf "%.6f", s + log(r) }'); n=$((n + 1))
  fi
  printf '%-11s | %8s %9.1f | %8s %9.1f | %7s %7s\n' "$name" "$ta" "$(awk -v m="$ma" 'BEGIN{print m/1024}')" \
    "$tb" "$(awk -v m="$mb" 'BEGIN{print m/1024}')" "$ratio" "$mratio"
done <"$work/progs/EXPECTED.tsv"
[ $n -gt 0 ] && awk -v s="$logsum" -v n="$n" 'BEGIN { printf "geometric mean of the time ratios over %d programs (bounds taken as values): %.3f\n", n, exp(s / n) }'

[ -n "${NO_CALLGRIND:-}" ] && exit 0
command -v valgrind >/dev/null || { echo "(no valgrind: instruction counts skipped)"; exit 0; }
python3 "$gen" --outdir "$work/small" --scale "${CG_SCALE:-0.02}" >/dev/null
echo
printf 'instructions at --scale %s\n%-11s | %14s %14s | %6s\n' "${CG_SCALE:-0.02}" program peer zorp ratio
while IFS=$'\t' read -r name _ _ _ _; do
  case $name in ''|\#*) continue ;; esac
  if [ -n "${ONLY:-}" ]; then case " $ONLY " in *" $name "*) ;; *) continue ;; esac; fi
  ir() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" -o "$work/small/$name.ul" 2>&1 >/dev/null |
         awk '/refs:/ { gsub(",", "", $NF); print $NF }'; }
  a=$(ir "$peer"); b=$(ir "$zorp")
  printf '%-11s | %14s %14s | %6.2f\n' "$name" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { print b / a }')"
done <"$work/small/EXPECTED.tsv"
