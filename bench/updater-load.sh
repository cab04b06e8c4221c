#!/usr/bin/env bash
# Load test of quillmar-updater: in a private root (needs root), 10,000
# sequential requests from an enrolled account with a trivial broker. Reports
# the request rate and checks that the daemon's descriptor count and memory
# stay the same. Usage: bench/updater-load.sh [REQUESTS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QM_LOAD_BUILD:-build/updater-load}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target qm-updater-load >/dev/null
exec "$build/tests/tools/qm-updater-load" "${1:-10000}"
