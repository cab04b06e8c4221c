#!/usr/bin/env bash
# Whole-process comparison: "quillmar-bootstrap --install" of a bundle of
# 20,000 files totalling 1 GiB, beside "cp -r" of the same tree followed by
# "sha256sum" of every file. Installing verifies every source byte, copies
# it, verifies the copy and verifies the installed generation again, and
# flushes every file and its folder to stable storage; the plain copy does
# one copy and one hash pass and flushes nothing. Both start from the same
# warm page cache; each round ends with a sync so that one side's writeback
# does not land in the other's time. Reports the median of the rounds.
#
# usage: bench/install-vs-copy.sh [ROUNDS] [WORK_DIR]   (not run in CI)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
work=${2:-/tmp/quillmar-install-bench}
build=${QM_BENCH_BUILD:-build/bench-install}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target quillmar-bootstrap quillmar-publish >/dev/null
c++ -O2 -std=c++20 -o "$build/generate-tree" bench/install/generate_tree.cpp
bootstrap=$PWD/$build/src/bootstrap/quillmar-bootstrap
publish=$PWD/$build/tools/quillmar-publish

tree=$work/tree
mkdir -p "$work"
if [ ! -f "$tree/quillmar-bundle.json" ]; then
  echo "generating 20,000 files, 1 GiB, in $tree"
  rm -rf "$tree"
  "$build/generate-tree" "$tree" 20000 1073741824
  "$publish" bundle "$tree" --version 1.0.0 --entry Contents/MacOS/Quillmar >/dev/null
fi
generation=$(sha256sum "$tree/quillmar-bundle.json" | cut -d' ' -f1)
files=$(find "$tree" -type f ! -name quillmar-bundle.json | wc -l)
bytes=$(find "$tree" -type f ! -name quillmar-bundle.json -printf '%s\n' | awk '{s += $1} END {print s}')
echo "tree: $files files, $bytes bytes, generation $generation"

seconds() { # command...: wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f\n", b - a}' 
}
plainCopy() {
  cp -r "$tree" "$work/copy"
  (cd "$tree" && find . -type f -print0 | xargs -0 sha256sum >/dev/null)
}
install() {
  "$bootstrap" --install "$tree" --root "$work/installation" --data "$work/data" \
    --expected-manifest "$generation" --no-shortcut >/dev/null
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# Warm the page cache with the source tree once.
(cd "$tree" && find . -type f -print0 | xargs -0 cat >/dev/null)
copyTimes=()
installTimes=()
for round in $(seq "$rounds"); do
  rm -rf "$work/copy" "$work/installation"
  sync
  copyTimes+=("$(seconds plainCopy)")
  sync
  installTimes+=("$(seconds install)")
  sync
  echo "round $round: cp -r + sha256sum ${copyTimes[-1]} s, --install ${installTimes[-1]} s"
done
rm -rf "$work/copy" "$work/installation"
copy=$(printf '%s\n' "${copyTimes[@]}" | median)
installed=$(printf '%s\n' "${installTimes[@]}" | median)
echo "median: cp -r + sha256sum $copy s, --install $installed s, ratio $(awk -v a="$installed" -v b="$copy" 'BEGIN {printf "%.2f", a / b}')"
