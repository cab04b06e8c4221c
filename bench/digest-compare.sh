#!/usr/bin/env bash
# The record digest of a 1 GiB file beside openssl and sha256sum on the same
# file (warm page cache for all three). Prints each throughput and the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build build/bench --target bench_digest >/dev/null
file=${QM_BENCH_FILE:-/tmp/qm-digest-1g.bin}
[ -f "$file" ] || head -c 1073741824 /dev/urandom >"$file"
export QM_BENCH_FILE=$file
cat "$file" >/dev/null

best_of_three() { # command... : the best wall time in seconds
  local best=999999 start end
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    best=$(awk -v b="$best" -v t="$(( end - start ))" 'BEGIN { t /= 1e9; print (t < b ? t : b) }')
  done
  echo "$best"
}

ours=$(build/bench/bench/bench_digest --benchmark_format=json |
  awk -F: '/"real_time"/ { gsub(/[ ,]/, "", $2); print $2 / 1000; exit }')
openssl_s=$(best_of_three openssl dgst -sha256 "$file")
sum_s=$(best_of_three sha256sum "$file")
awk -v size="$(stat -c %s "$file")" -v a="$ours" -v b="$openssl_s" -v c="$sum_s" 'BEGIN {
  mib = size / 1048576
  printf "digest      %6.3f s  %6.0f MiB/s\n", a, mib / a
  printf "openssl     %6.3f s  %6.0f MiB/s\n", b, mib / b
  printf "sha256sum   %6.3f s  %6.0f MiB/s\n", c, mib / c
  printf "time ratio digest/openssl %.2f, digest/sha256sum %.2f\n", a / b, a / c
}'
