#!/usr/bin/env bash
# Whole-process comparison: the program installation worker installing one
# runtime generation of 20,000 files totalling 1 GiB (a "project" request),
# beside "cp -r" of the same tree followed by "sha256sum" of every file.
# The worker admits the request against the machine baseline (whose whole
# bundle it verifies), verifies the signed manifest, copies every member with
# the verified copy (source checked before and after, partial file hashed,
# flushed, renamed, folder flushed), checks the generation's exact
# membership twice, and writes the floor and the receipt; the plain copy does
# one copy and one hash pass and flushes nothing. Both start from the same
# warm page cache; each round ends with a sync so that one side's writeback
# does not land in the other's time. Reports the median of the rounds, and
# the worker's fixed cost (the same request again, answered from its receipt)
# and the two halves of the plain side.
#
# usage: sudo bench/program-install-vs-copy.sh [ROUNDS] [WORK_DIR]   (root; not run in CI)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
work=${2:-/tmp/quillmar-program-install-bench}
build=${QM_BENCH_BUILD:-build/bench-program-install}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=ON -DQM_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target qm-program-install-setup >/dev/null
c++ -O2 -std=c++20 -o "$build/generate-tree" bench/install/generate_tree.cpp
tool=$PWD/$build/tests/tools/qm-program-install-setup

mkdir -p "$work"
if [ ! -d "$work/tree" ] && [ ! -d "$work/project" ]; then
  echo "generating 20,000 files, 1 GiB, in $work/tree"
  "$build/generate-tree" "$work/tree" 20000 1073741824
fi
# The machine is laid again on every start, with the tool just built as its
# bootstrap; the runtime goes back to a plain tree and is signed again.
if [ -d "$work/project" ]; then
  mv "$work"/project/runtime-* "$work/tree"
  rm -f "$work/tree/quillmar-manifest.json"
  rm -rf "$work/project" "$work/Applications" "$work/request.json"
fi
"$tool" prepare "$work/Applications" "$work/tree" "$work/request.json" >/dev/null
source=$(find "$work/project" -mindepth 1 -maxdepth 1 -type d | head -1)
files=$(find "$source" -type f ! -name quillmar-manifest.json | wc -l)
bytes=$(find "$source" -type f ! -name quillmar-manifest.json -printf '%s\n' | awk '{s += $1} END {print s}')
echo "runtime: $files files, $bytes bytes, $(basename "$source")"
systems="$work/Applications/Quillmar Studios/Quillmar Systems"

seconds() { # command...: wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f\n", b - a}'
}
copyOnly() { cp -r "$source" "$work/copy"; }
hashOnly() { (cd "$source" && find . -type f -print0 | xargs -0 sha256sum >/dev/null); }
plainCopy() { copyOnly; hashOnly; }
install() { "$tool" run "$work/Applications" "$work/request.json"; }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# Warm the page cache with the source tree once.
(cd "$source" && find . -type f -print0 | xargs -0 cat >/dev/null)
copyTimes=()
installTimes=()
for round in $(seq "$rounds"); do
  rm -rf "$work/copy" "$systems"
  sync
  copyTimes+=("$(seconds plainCopy)")
  sync
  installTimes+=("$(seconds install)")
  sync
  echo "round $round: cp -r + sha256sum ${copyTimes[-1]} s, worker ${installTimes[-1]} s"
done
answered=$(seconds install)
rm -rf "$work/copy"
sync
copied=$(seconds copyOnly)
hashed=$(seconds hashOnly)
rm -rf "$work/copy" "$systems"
copy=$(printf '%s\n' "${copyTimes[@]}" | median)
installed=$(printf '%s\n' "${installTimes[@]}" | median)
echo "median: cp -r + sha256sum $copy s, worker $installed s, ratio $(awk -v a="$installed" -v b="$copy" 'BEGIN {printf "%.2f", a / b}')"
echo "parts: cp -r $copied s, sha256sum $hashed s, worker answered from its receipt $answered s"
