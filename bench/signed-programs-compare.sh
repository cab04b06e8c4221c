#!/usr/bin/env bash
# The root of trust's reads beside the machine's own hashing tools:
#   - verifyProgramSource of a signed runtime of 20,000 files, 1 GiB, beside
#     sha256sum and "openssl dgst -sha256" of the same files (warm page cache);
#   - machineRecord of a baseline with a 20,000-member descriptor and a 16 MiB
#     icon beside reading and decoding the same descriptor and hashing the
#     same profile and icon.
# Prints each time (best of three for the tools, the benchmark's mean for
# ours) and the ratios. Run as root: the baseline record must be root's.
#
# usage: bench/signed-programs-compare.sh [WORK_DIR]   (not run in CI)
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-/tmp/qm-signed-programs-bench}
build=${QM_BENCH_BUILD:-build/bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target bench_signed_programs quillmar-publish >/dev/null
c++ -O2 -std=c++20 -o "$build/generate-tree" bench/install/generate_tree.cpp
publish=$PWD/$build/tools/quillmar-publish

runtime=$work/runtime
mkdir -p "$work"
if [ ! -f "$runtime/quillmar-manifest.json" ]; then
  echo "generating a signed runtime of 20,000 files, 1 GiB, in $runtime"
  rm -rf "$runtime" "$work/keys"
  mkdir -p "$work/keys"
  "$build/generate-tree" "$runtime" 20000 1073741824
  "$publish" keygen --private "$work/keys/installer.key" --public "$work/keys/installer.pub"
  "$publish" program-manifest "$runtime" --entry Contents/MacOS/Quillmar --version 1.0.0 --sequence 1 \
    --expires 2099-01-01T00:00:00Z >"$work/manifest.json"
  "$publish" program-source "$runtime" --key "$work/keys/installer.key" --manifest "$work/manifest.json" >/dev/null
fi

members() { (cd "$runtime" && find . -type f ! -name quillmar-manifest.json -print0 | xargs -0 "$@"); }
best_of_three() { # command... : the best wall time in milliseconds
  local best=999999999 start end
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    best=$(awk -v b="$best" -v t="$(( end - start ))" 'BEGIN { t /= 1e6; print (t < b ? t : b) }')
  done
  echo "$best"
}

members cat >/dev/null
results=$(QM_BENCH_DIR=$work QM_BENCH_RUNTIME=$runtime QM_BENCH_INSTALLER_KEY=$work/keys/installer.pub \
  "$build/bench/bench_signed_programs" --benchmark_format=json --benchmark_min_time=2)
mean() { # benchmark name: its real time in milliseconds
  printf '%s\n' "$results" | awk -v name="\"$1/real_time\"," '
    $1 == "\"name\":" && $2 == name { found = 1 }
    found && $1 == "\"real_time\":" { gsub(/,/, "", $2); print $2 + 0; exit }'
}
verify=$(mean BM_VerifyProgramSource)
record=$(mean BM_MachineRecord)
floor=$(mean BM_DescriptorDecodeAndDigests)
sum=$(best_of_three members sha256sum)
ssl=$(best_of_three members openssl dgst -sha256)
awk -v v="$verify" -v s="$sum" -v o="$ssl" -v r="$record" -v f="$floor" 'BEGIN {
  printf "verifyProgramSource        %9.1f ms\n", v
  printf "sha256sum of the members   %9.1f ms\n", s
  printf "openssl of the members     %9.1f ms\n", o
  printf "ratio verify/sha256sum %.3f, verify/openssl %.3f\n", v / s, v / o
  printf "machineRecord              %9.1f ms\n", r
  printf "decode descriptor + hashes %9.1f ms\n", f
  printf "ratio machineRecord/floor %.2f\n", r / f
}'
