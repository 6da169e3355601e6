#!/usr/bin/env bash
# bench/run.sh [PEER_SOURCE]
#
# zorp against a textbook copying interpreter, from a clone, in one command.
# Builds zorp (Release, in build-bench/) and the peer (bench/peer.cpp), writes
# the benchmark programs and their expected outputs with bench/programs.py,
# and for every program:
#   1. runs each interpreter once under /usr/bin/time: its stdout (SHA-256)
#      and exit status must be what the generator expects, or the program is
#      reported WRONG and not timed; peak RSS comes from this run;
#   2. runs them REPEAT more times, taking turns (peer, zorp, zorp, peer, ...),
#      each run timed on its own by hyperfine where it is installed, else by
#      /usr/bin/time, and each run's output checked again; reports the median.
# A run that passes TIMEOUT seconds is killed; the time ratio is then a bound
# ("<"), counted as its value in the geometric mean.
# Where perf trace or strace works (and NO_WRITES is not set), a third
# contender takes its turn in those runs: bench/writes.cpp, which only
# writes zorp's output in the pieces zorp wrote it (the tracer records
# them), each flushed as at an "S". Its time is what the output costs by
# itself, a floor under both interpreters' times ("writes s", and "floor" =
# writes s / peer s).
# Then, unless NO_CALLGRIND is set, the instruction counts of both under
# valgrind --tool=callgrind at sizes CG_SCALE: repeatable on a noisy machine.
# Tables are Markdown on stdout; progress and faults go to stderr.
#
# Environment: REPEAT (default 3), TIMEOUT (60), SCALE (program sizes, 1),
# ONLY="name ...", CG_SCALE (0.02), NO_CALLGRIND=1, NO_HYPERFINE=1, NO_WRITES=1,
# TRACE_TIMEOUT (300), PEER=source.cpp (or the
# first argument), GEN=generator.py, CXX (for the peer, g++), TMPDIR (where
# the programs and outputs go; about 100 MiB at SCALE=1).
#
# Against the yardstick in ../shared/bench (its peer and its generator, which
# writes the same EXPECTED.tsv columns without the last one):
#   PEER=../shared/bench/naive.cpp GEN=../shared/bench/make_programs.py bench/run.sh
set -eu
cd "$(dirname "$0")/.."
root=$PWD
peer_src=${1:-${PEER:-$root/bench/peer.cpp}}
gen=${GEN:-$root/bench/programs.py}
repeat=${REPEAT:-3}
[ "$repeat" -ge 1 ] || repeat=1
limit=${TIMEOUT:-60}
cg_scale=${CG_SCALE:-0.02}
work=$(mktemp -d "${TMPDIR:-/tmp}/zorpbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
log() { echo "$*" >&2; }

command -v python3 >/dev/null || { log "bench/run.sh needs python3 (the generator)"; exit 2; }
[ -x /usr/bin/time ] || { log "bench/run.sh needs /usr/bin/time (apt-get install time)"; exit 2; }
log "building zorp (build-bench) and the peer ($peer_src)"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
zorp=$root/build-bench/zorp
"${CXX:-g++}" -O2 -std=c++17 -o "$work/peer" "$peer_src"
peer=$work/peer
writes= tracer=
if [ -z "${NO_WRITES:-}" ]; then
  if perf trace -e write -o /dev/null true >/dev/null 2>&1; then tracer=perf
  elif command -v strace >/dev/null; then tracer=strace; fi
fi
if [ -n "$tracer" ]; then
  "${CXX:-g++}" -O2 -std=c++17 -o "$work/writes" "$root/bench/writes.cpp"
  writes=$work/writes
fi
hf=$([ -n "${NO_HYPERFINE:-}" ] || command -v hyperfine || true)
log "writing the programs (--scale ${SCALE:-1})"
python3 "$gen" --outdir "$work/progs" --scale "${SCALE:-1}" >/dev/null

wanted() { [ -z "${ONLY:-}" ] || case " $ONLY " in *" $1 "*) ;; *) false ;; esac; }

# verdict RC OUT: ok, TIMEOUT or WRONG against want_sum and want_rc
verdict() {
  if [ "$1" = 124 ] || [ "$1" = 137 ]; then echo TIMEOUT; return; fi
  local sum; sum=$(sha256sum <"$2" | cut -d' ' -f1)
  if [ "$sum" = "$want_sum" ] && [ "$1" = "$want_rc" ]; then echo ok; else
    log "$name: $3 exited $1 with stdout $sum; expected $want_rc and $want_sum"
    [ -s "$work/err" ] && log "  its stderr began: $(head -c 200 "$work/err")"
    echo WRONG; fi
}

# checkrun BIN WHO -> "status rss_kib"
checkrun() {
  local rc=0
  /usr/bin/time -f '%M' -o "$work/time" timeout -k 5 "$limit" "$1" -o "$prog" >"$work/out" 2>"$work/err" || rc=$?
  echo "$(verdict "$rc" "$work/out" "$2") $(tail -n 1 "$work/time")"
}

# The pieces zorp writes its output in, into $work/sizes, and that output
# into $work/want, for the writes-alone runs -> "status". perf trace reads
# the calls from the kernel's tracepoints as they go by (and may lose a few
# of a long run's, of which writes.cpp then makes one piece); strace stops
# the process at each, some 100 us a call here. Either may take much longer
# than the run itself: it has TRACE_TIMEOUT seconds (300).
recordwrites() {
  local rc=0 limit=${TRACE_TIMEOUT:-300}
  if [ "$tracer" = perf ]; then
    timeout -k 5 "$limit" perf trace -m 4096 -e write -o "$work/trace" "$zorp" -o "$prog" >"$work/want" 2>"$work/err" || rc=$?
    # a call that perf saw cut in two ends on a line of its own
    awk '/ write\(fd: / { pend = 0 }
      / write\(fd: 1,/ { if ($NF == "...") pend = 1; else print $NF }
      /\[continued\]: write\(\)/ { if (pend) print $NF; pend = 0 }' "$work/trace" >"$work/sizes"
  else
    timeout -k 5 "$limit" strace -qq -e trace=write -e signal=none -o "$work/trace" \
      "$zorp" -o "$prog" >"$work/want" 2>"$work/err" || rc=$?
    awk -F'= ' '/^write\(1,/ { print $NF }' "$work/trace" >"$work/sizes"
  fi
  verdict "$rc" "$work/want" zorp
}

# timedrun WHO CMD... -> "status seconds"
timedrun() {
  local rc=0 t who=$1
  shift
  if [ -n "$hf" ]; then
    : >"$work/err"
    "$hf" -N -i --style none --runs 1 --output="$work/out" --export-json "$work/hf.json" \
      "timeout -k 5 $limit $(printf "'%s' " "$@")" >/dev/null 2>"$work/hf.err" || { cat "$work/hf.err" >&2; echo "HYPERFINE 0"; return; }
    read -r t rc < <(python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(r["times"][0], r["exit_codes"][0])' "$work/hf.json")
  else
    /usr/bin/time -f '%e' -o "$work/time" timeout -k 5 "$limit" "$@" >"$work/out" 2>"$work/err" || rc=$?
    t=$(tail -n 1 "$work/time")
  fi
  echo "$(verdict "$rc" "$work/out" "$who") $t"
}

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR) print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# One row per program: name about peer_status peer_s peer_kib zorp_status
# zorp_s zorp_kib writes_status writes_s
: >"$work/rows"
while IFS=$'\t' read -r name _ want_sum want_rc _ about; do
  case $name in ''|\#*) continue ;; esac
  wanted "$name" || continue
  prog=$work/progs/$name.ul
  log "$name"
  read -r sp mp < <(checkrun "$peer" peer)
  read -r sz mz < <(checkrun "$zorp" zorp)
  sw=-
  if [ -n "$writes" ] && [ "$sz" = ok ]; then sw=$(recordwrites); fi
  : >"$work/tp"; : >"$work/tz"; : >"$work/tw"
  for ((k = 0; k < repeat; k++)); do
    for who in $( ((k % 2)) && echo "writes zorp peer" || echo "peer zorp writes"); do
      case $who in
      peer)
        [ "$sp" = ok ] || continue
        read -r s t < <(timedrun peer "$peer" -o "$prog"); [ "$s" = ok ] && echo "$t" >>"$work/tp" || sp=$s ;;
      zorp)
        [ "$sz" = ok ] || continue
        read -r s t < <(timedrun zorp "$zorp" -o "$prog"); [ "$s" = ok ] && echo "$t" >>"$work/tz" || sz=$s ;;
      writes)
        [ "$sw" = ok ] || continue
        read -r s t < <(timedrun writes "$writes" "$work/sizes" "$work/want"); [ "$s" = ok ] && echo "$t" >>"$work/tw" || sw=$s ;;
      esac
    done
  done
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "${about:-}" "$sp" "$(median <"$work/tp")" "$mp" \
    "$sz" "$(median <"$work/tz")" "$mz" "$sw" "$(median <"$work/tw")" >>"$work/rows"
done <"$work/progs/EXPECTED.tsv"

# the clock's resolution: shorter times count as this in the ratios
if [ -n "$hf" ]; then timing="hyperfine $("$hf" --version | cut -d' ' -f2)"; res=0.001; else timing=/usr/bin/time; res=0.01; fi
echo "zorp $(git describe --always --dirty 2>/dev/null || echo '?') against $(basename "$peer_src"), programs by" \
  "$(basename "$gen") at --scale ${SCALE:-1}; $(date -u +%F); median of $repeat alternating runs timed by $timing," \
  "peak RSS by /usr/bin/time; TIMEOUT=$limit"
echo
python3 - "$work/rows" "$limit" "$res" <<'EOF'
import math, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
limit, res = float(sys.argv[2]), float(sys.argv[3])
withwrites = any(r[8] != "-" for r in rows)
print("| program | what it stresses | peer s | peer MiB | zorp s | zorp MiB | time ratio |"
      + (" writes s | floor |" if withwrites else ""))
print("|---|---|---:|---:|---:|---:|---:|" + ("---:|---:|" if withwrites else ""))
logs = []
for name, about, sp, tp, mp, sz, tz, mz, sw, tw in rows:
    def cells(st, t, m):
        if st == "ok":
            return "%.3f" % float(t), "%.1f" % (int(m) / 1024)
        return (">%g" % limit if st == "TIMEOUT" else st), "-"
    ratio = sz if sz != "ok" else "peer " + sp
    if sz == "ok" and sp == "ok":
        r = max(float(tz), res) / max(float(tp), res)
        ratio = "%.2f" % r if r >= 0.01 else "%.3f" % r
        logs.append(math.log(r))
    elif sz == "ok" and sp == "TIMEOUT":
        r = max(float(tz), res) / limit
        ratio = "<%.3f" % r
        logs.append(math.log(r))
    extra = ""
    if withwrites:
        w, floor = (sw if sw != "ok" else "%.3f" % float(tw)), "-"
        if sw == "ok" and sp == "ok":
            floor = "%.2f" % (max(float(tw), res) / max(float(tp), res))
        extra = " %s | %s |" % (w, floor)
    print("| %s | %s | %s | %s | %s | %s | %s |" % ((name, about) + cells(sp, tp, mp) + cells(sz, tz, mz) + (ratio,))
          + extra)
if logs:
    print("\nGeometric mean of the time ratios over %d programs (bounds taken as values): %.3f"
          % (len(logs), math.exp(sum(logs) / len(logs))))
EOF

[ -n "${NO_CALLGRIND:-}" ] && exit 0
command -v valgrind >/dev/null || { echo; echo "(no valgrind: instruction counts skipped)"; exit 0; }
log "instruction counts (--scale $cg_scale)"
python3 "$gen" --outdir "$work/small" --scale "$cg_scale" >/dev/null
# ir BIN WHO -> "status instructions"
ir() {
  local rc=0
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$work/vg" "$1" -o "$prog" >"$work/out" 2>"$work/err" || rc=$?
  echo "$(verdict "$rc" "$work/out" "$2") $(awk '/Collected :/ { print $NF }' "$work/vg")"
}
: >"$work/ir"
while IFS=$'\t' read -r name _ want_sum want_rc _; do
  case $name in ''|\#*) continue ;; esac
  wanted "$name" || continue
  prog=$work/small/$name.ul
  log "$name"
  read -r sp ip < <(ir "$peer" peer)
  read -r sz iz < <(ir "$zorp" zorp)
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$sp" "$ip" "$sz" "$iz" >>"$work/ir"
done <"$work/small/EXPECTED.tsv"
echo
echo "Instructions (valgrind --tool=callgrind) at --scale $cg_scale:"
echo
python3 - "$work/ir" <<'EOF'
import math, sys
print("| program | peer | zorp | ratio |")
print("|---|---:|---:|---:|")
logs = []
for line in open(sys.argv[1]):
    name, sp, ip, sz, iz = line.rstrip("\n").split("\t")
    a = "{:,}".format(int(ip)) if sp == "ok" else sp
    b = "{:,}".format(int(iz)) if sz == "ok" else sz
    r = "-"
    if sp == sz == "ok":
        x = int(iz) / int(ip)
        r = "%.2f" % x if x >= 0.01 else "%.3f" % x
        logs.append(math.log(x))
    print("| %s | %s | %s | %s |" % (name, a, b, r))
if logs:
    print("\nGeometric mean of the instruction ratios over %d programs: %.3f"
          % (len(logs), math.exp(sum(logs) / len(logs))))
EOF
