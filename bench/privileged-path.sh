#!/usr/bin/env bash
# Whole-path replays of a finished privileged request: alice's client sends
# the frame to quillmar-updater, which runs the broker, which reads the
# request file as alice, checks the root-only chains and the bootstrap's
# digest, writes the job file and runs the real installation worker, which
# verifies the machine baseline and answers from the request's receipt.
# Beside it, the same worker run directly as root on a job file with the same
# bytes (what the daemon and the broker add), and sha256sum of the baseline
# generation and the bootstrap (the verification every run repeats). Each
# side runs in its own fresh private root (needs root); the figures are the
# replays' own elapsed time, set-up excluded.
#
# usage: sudo bench/privileged-path.sh [REPLAYS]   (root; not run in CI)
set -euo pipefail
cd "$(dirname "$0")/.."
replays=${1:-50}
build=${QM_BENCH_BUILD:-build/bench-privileged-path}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=ON -DQM_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target qm-privileged-path-bench qm-private-root >/dev/null
tool=$build/tests/tools/qm-privileged-path-bench

perReplay() { # mode: milliseconds per replay
  "$tool" "$1" "$replays" | sed -n 's/.*(\([0-9.]*\) ms each).*/\1/p'
}
path=$(perReplay path)
worker=$(perReplay worker)
digest=$(perReplay digest)
awk -v p="$path" -v w="$worker" -v d="$digest" -v n="$replays" 'BEGIN {
  printf "%d replays each\n", n
  printf "whole path         %8.2f ms per request, %.1f requests/s\n", p, 1000 / p
  printf "worker directly    %8.2f ms per run\n", w
  printf "sha256sum          %8.2f ms per run (baseline generation and bootstrap)\n", d
  printf "whole path / worker directly: %.2f\n", p / w
  printf "whole path / sha256sum:       %.2f\n", p / d
}'
