#!/usr/bin/env bash
# Whole-process comparison: "begin" and "finish" of a native package upgrade
# between two generations of 20,000 files (1 GiB each), beside sha256sum of
# every file of both generations. "begin" proves the installed generation A
# before recording it and "finish" proves the new generation B once it is in
# place, so together they hash the same bytes as sha256sum of both trees;
# sha256sum runs once on one core and once on every core (xargs -P), the
# machine's own limit for proofs made in parallel. The package's own move of
# the bundles between the phases is not timed. All start from a warm page
# cache. Reports the median of the rounds. Run as root (the baselines' records
# must be root's); the generations are laid in WORK_DIR, never in /Applications.
#
# usage: bench/package-phase-compare.sh [ROUNDS] [WORK_DIR]   (not run in CI)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
work=${2:-/tmp/quillmar-package-bench}
build=${QM_BENCH_BUILD:-build/bench-machine}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target bench_package_phase >/dev/null
bench=$PWD/$build/bench/bench_package_phase

if [ ! -f "$work/b.generation" ]; then
  echo "laying two generations of 20,000 files, 1 GiB each, in $work"
  rm -rf "$work"
  mkdir -p "$work"
  "$bench" prepare "$work" >/dev/null
fi
# Every round starts from A in place and no journal.
[ -d "$work/aside.app" ] && "$bench" swap "$work"
rm -f "$work/Applications/Quillmar Studios/program-package-operation.json"

seconds() { # command...: wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" 2>/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f\n", b - a}'
}
hashBoth() { "$bench" members "$work" | while read -r tree; do (cd "$tree" && find . -type f -print0 | xargs -0 sha256sum >/dev/null); done; }
hashBothCores() {
  "$bench" members "$work" | while read -r tree; do
    (cd "$tree" && find . -type f -print0 | xargs -0 -n 500 -P "$(nproc)" sha256sum >/dev/null)
  done
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

hashBoth
hashTimes=()
coresTimes=()
phaseTimes=()
for round in $(seq "$rounds"); do
  hashTimes+=("$(seconds hashBoth)")
  coresTimes+=("$(seconds hashBothCores)")
  begun=$(seconds "$bench" begin "$work")
  "$bench" swap "$work"
  finished=$(seconds "$bench" finish "$work")
  "$bench" swap "$work"
  phaseTimes+=("$(awk -v a="$begun" -v b="$finished" 'BEGIN {printf "%.3f\n", a + b}')")
  echo "round $round: sha256sum of both ${hashTimes[-1]} s, on every core ${coresTimes[-1]} s, begin $begun s + finish $finished s"
done
hashed=$(printf '%s\n' "${hashTimes[@]}" | median)
cores=$(printf '%s\n' "${coresTimes[@]}" | median)
phases=$(printf '%s\n' "${phaseTimes[@]}" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "median: sha256sum of both generations $hashed s (every core $cores s), begin + finish $phases s"
echo "ratio phases/sha256sum $(ratio "$phases" "$hashed"), phases/sha256sum on every core $(ratio "$phases" "$cores")"
