#!/usr/bin/env bash
# bench/against.sh REV
#
# Instruction counts of the working tree's zorp against those of commit
# REV, program by program: callgrind counts repeat to the instruction on a
# noisy machine, where times do not. Both are built Release in build-cg/
# (REV in a temporary worktree, removed at the end), the programs written
# by bench/programs.py at --scale CG_SCALE (0.02), each run as
# `zorp -o PROGRAM`. Prints a Markdown table on stdout.
#
# Environment: CG_SCALE (0.02), ONLY="name ...".
set -eu
[ $# -eq 1 ] || { echo "usage: bench/against.sh REV" >&2; exit 2; }
cd "$(dirname "$0")/.."
root=$PWD
rev=$(git rev-parse --short "$1")
command -v valgrind >/dev/null || { echo "bench/against.sh needs valgrind" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zorpagainst.XXXXXX")
cleanup() {
  git -C "$root" worktree remove --force "$work/base" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

build() {
  cmake -S "$1" -B "$1/build-cg" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$1/build-cg" -j "$(nproc)" --target zorp >/dev/null
}
echo "building $rev and the working tree (build-cg)" >&2
git worktree add --detach "$work/base" "$rev" >/dev/null 2>&1
build "$work/base"
build "$root"
python3 bench/programs.py --outdir "$work/progs" --scale "${CG_SCALE:-0.02}" >/dev/null

count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" -o "$2" 2>&1 >/dev/null </dev/null |
    awk '/refs:/ { gsub(",", "", $4); print $4 }'
}
echo "| program | $rev | zorp | against $rev |"
echo "|---|---:|---:|---:|"
for p in ${ONLY:-zimin church nest loop_print recurse shuffle shuffle_big longtext append prepend}; do
  a=$(count "$work/base/build-cg/zorp" "$work/progs/$p.ul")
  b=$(count "$root/build-cg/zorp" "$work/progs/$p.ul")
  awk -v p="$p" -v a="$a" -v b="$b" 'BEGIN {
    printf "| %s | %d | %d | %+.2f%% |\n", p, a, b, (b / a - 1) * 100 }'
done
