#!/usr/bin/env bash
# Whole-process comparison: the game ledger's copy of a signed 20,000-file,
# 1 GiB game generation ("qm-ledger-driver generation": admission, the
# private namespace, the verified copy of every file, a second hash pass of
# every copied file, floor, inventory and receipt) beside "cp -r" of the same
# tree followed by "sha256sum" of every copied file. Same run, same file
# system (WORK_DIR), the same warm page cache for the source; each round ends
# with a sync so that one side's writeback does not land in the other's time.
# The ledger flushes every file and folder it writes; the plain copy flushes
# nothing. Reports the median of the rounds. Run as root (the ledger's
# folders belong to root and an account).
#
# usage: bench/ledger-copy-compare.sh [ROUNDS] [WORK_DIR]   (not run in CI)
# QM_BENCH_BUILD names a build folder to use (an existing one is used as it
# is configured; a new one is made as a Release build).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
work=${2:-/tmp/quillmar-ledger-bench}
build=${QM_BENCH_BUILD:-build/bench-ledger}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=OFF >/dev/null
fi
echo "ledger built as $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt") in $build"
cmake --build "$build" -j2 --target qm-ledger-driver qm-ledger-lay >/dev/null
c++ -O2 -std=c++20 -o "$build/generate-tree" bench/install/generate_tree.cpp
driver=$PWD/$build/tests/tools/qm-ledger-driver
lay=$PWD/$build/tests/tools/qm-ledger-lay

tree=$work/tree
mkdir -p "$work"
if [ ! -d "$tree/Contents" ]; then
  echo "generating 20,000 files, 1 GiB, in $tree"
  rm -rf "$tree"
  "$build/generate-tree" "$tree" 20000 1073741824
fi
rm -rf "$work/ledger"
read -r publisher principal operation runtime role source < <("$lay" "$work/ledger" "$tree")
files=$(find "$tree" -type f | wc -l)
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
echo "tree: $files files, $bytes bytes"

seconds() { # command...: wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f\n", b - a}'
}
plainCopy() {
  cp -r "$tree" "$work/copy"
  (cd "$work/copy" && find . -type f -print0 | xargs -0 sha256sum >/dev/null)
}
ledgerCopy() {
  "$driver" generation "$publisher" "$principal" "$operation" "$runtime" "$role" "$source" \
    <"$work/ledger/envelope.json" >"$work/driver.out"
  grep -q '^ok ' "$work/driver.out" || { cat "$work/driver.out" >&2; return 1; }
}
# What one copy leaves: the namespace and the generation's journal records.
reset() {
  rm -rf "$work/copy" "$publisher/Kesra"
  rm -rf "$publisher/Quillmar Systems/kesra-writer-namespaces/$principal/"{generation-floor.json,generation-inventories,generation-receipts,game-root-policy-intent.json}
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# Warm the page cache with the source tree once.
(cd "$tree" && find . -type f -print0 | xargs -0 cat >/dev/null)
copyTimes=()
ledgerTimes=()
for round in $(seq "$rounds"); do
  reset
  sync
  copyTimes+=("$(seconds plainCopy)")
  sync
  ledgerTimes+=("$(seconds ledgerCopy)")
  sync
  echo "round $round: cp -r + sha256sum ${copyTimes[-1]} s, ledger copy ${ledgerTimes[-1]} s"
done
reset
copy=$(printf '%s\n' "${copyTimes[@]}" | median)
ledger=$(printf '%s\n' "${ledgerTimes[@]}" | median)
echo "median: cp -r + sha256sum $copy s, ledger copy $ledger s, ratio $(awk -v a="$ledger" -v b="$copy" 'BEGIN {printf "%.2f", a / b}')"
