#!/usr/bin/env bash
# Page-command round trip through the bridge beside a bare WebKit message handler, under a
# virtual display unless one is set, then a flood of replies (replies per second, memory).
# Usage: bash bench/bridge.sh [build-dir] [rounds] [flood calls]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-11}
flood=${3:-1000000}
bin=$build/bench/bridge_roundtrip
[[ -x $bin ]] || { echo "build the benchmarks first ($bin)"; exit 1; }
home=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$home"' EXIT
if [[ -z "${DISPLAY:-}" ]]; then
  display=:$(( 150 + RANDOM % 100 ))
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
  export DISPLAY=$display
fi
HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache timeout 300 "$bin" "$rounds"
HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache timeout 900 "$bin" flood "$flood"
