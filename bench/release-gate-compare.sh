#!/usr/bin/env bash
# release-gate on the largest admissible request (20,000 files, a manifest just
# under 4 MiB with as many peer-to-peer descriptions as fit), as a whole
# process beside "openssl pkeyutl -verify -rawin" on the same payload and
# signature and a bare JSON parse of the payload; then the in-process stages.
# Prints wall and CPU times, peak resident sizes and the ratios.
#
#   bench/release-gate-compare.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-21}
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build build/bench --target bench_release_gate release-gate >/dev/null
build/bench/bench/bench_release_gate --compare "$runs"
echo
build/bench/bench/bench_release_gate --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
  grep -E '^(Benchmark|-|BM_.*_median)'
