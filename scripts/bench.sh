#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark: the micro-benchmarks, then whole-program
# start-up against chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKORA_TESTS=OFF
cmake --build build-bench --parallel "$(nproc)"
for b in build-bench/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
bash bench/bridge.sh build-bench
bash bench/startup.sh build-bench 5
