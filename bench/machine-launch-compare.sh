#!/usr/bin/env bash
# Whole-process comparison: the resolution of a second launch from a machine
# baseline whose generation holds 20,000 files (1 GiB), beside sha256sum of
# every member of that generation; then one whole launch to "ready" with the
# phases it spends its time in. The resolution proves every member's bytes
# (in parallel) besides admitting the record and taking the read lease;
# sha256sum hashes the same bytes, once on one core and once on every core
# (xargs -P), which is the machine's own limit for the resolution. All start
# from a warm page cache. Reports the median of the rounds. Run as root (the baseline's record
# must be root's); the baseline is laid in WORK_DIR, never in /Applications.
#
# usage: bench/machine-launch-compare.sh [ROUNDS] [WORK_DIR]   (not run in CI)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
work=${2:-/tmp/quillmar-machine-bench}
build=${QM_BENCH_BUILD:-build/bench-machine}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target bench_machine_launch >/dev/null
bench=$PWD/$build/bench/bench_machine_launch

if [ ! -d "$work/Applications" ]; then
  echo "laying a baseline of 20,000 files, 1 GiB, in $work"
  rm -rf "$work"
  mkdir -p "$work"
  "$bench" prepare "$work" >/dev/null
fi
members=$("$bench" members "$work")

seconds() { # command...: wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" 2>/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f\n", b - a}'
}
hashAll() { (cd "$members" && find . -type f ! -name quillmar-bundle.json -print0 | xargs -0 sha256sum >/dev/null); }
hashAllCores() {
  (cd "$members" && find . -type f ! -name quillmar-bundle.json -print0 |
    xargs -0 -n 500 -P "$(nproc)" sha256sum >/dev/null)
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

hashAll
hashTimes=()
coresTimes=()
resolveTimes=()
for round in $(seq "$rounds"); do
  hashTimes+=("$(seconds hashAll)")
  coresTimes+=("$(seconds hashAllCores)")
  resolveTimes+=("$(seconds "$bench" resolve "$work")")
  echo "round $round: sha256sum ${hashTimes[-1]} s, on every core ${coresTimes[-1]} s, resolution ${resolveTimes[-1]} s"
done
hashed=$(printf '%s\n' "${hashTimes[@]}" | median)
cores=$(printf '%s\n' "${coresTimes[@]}" | median)
resolved=$(printf '%s\n' "${resolveTimes[@]}" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "median: sha256sum of every member $hashed s (every core $cores s), second resolution $resolved s"
echo "ratio resolution/sha256sum $(ratio "$resolved" "$hashed"), resolution/sha256sum on every core $(ratio "$resolved" "$cores")"
"$bench" launch "$work"
