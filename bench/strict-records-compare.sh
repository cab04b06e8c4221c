#!/usr/bin/env bash
# The strict reader of the game ledger on a 32 MiB library image and a 4 MiB
# manifest, beside the foundation's general reader, SHA-256 in process and a
# plain sha256sum of the same files (warm page cache). Prints MB/s (10^6
# bytes per CPU second: the machine may be shared, so CPU time rather than
# wall time, for sha256sum too) and the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build build/bench --target bench_strict_records_bench >/dev/null
bench=build/bench/bench/bench_strict_records_bench
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" --write-documents="$dir"

best_of_five() { # command... : the least CPU time (user + system) in seconds
  local best=999999 spent
  for _ in 1 2 3 4 5; do
    spent=$( { TIMEFORMAT='%3U %3S'; time "$@" >/dev/null; } 2>&1 | awk '{ print $1 + $2 }')
    best=$(awk -v b="$best" -v t="$spent" 'BEGIN { print (t < b ? t : b) }')
  done
  echo "$best"
}

"$bench" --benchmark_min_time=2 --benchmark_format=json --benchmark_filter='^(strictParse|generalParse|sha256)/' \
  >"$dir/results.json"
for input in library manifest; do
  file="$dir/$input.json"
  cat "$file" >/dev/null
  sum_s=$(best_of_five sha256sum "$file")
  awk -v input="$input" -v size="$(stat -c %s "$file")" -v sum_s="$sum_s" '
    /"name":/ { name = $0; gsub(/.*"name": "|",?$/, "", name) }
    /"bytes_per_second":/ { v = $0; gsub(/.*: |,?$/, "", v); rate[name] = v / 1e6 }
    END {
      strict = rate["strictParse/" input]; general = rate["generalParse/" input]; digest = rate["sha256/" input]
      sum = size / sum_s / 1e6
      printf "%s (%d bytes)\n", input, size
      printf "  strict Parse      %7.0f MB/s\n", strict
      printf "  general reader    %7.0f MB/s   strict/general %.2f\n", general, strict / general
      printf "  SHA-256           %7.0f MB/s   strict/SHA-256 %.2f\n", digest, strict / digest
      printf "  sha256sum         %7.0f MB/s   strict/sha256sum %.2f (whole process, CPU time)\n", sum, strict / sum
    }' "$dir/results.json"
done
