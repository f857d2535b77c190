#!/usr/bin/env bash
# Installs what is missing, builds the application bundle and runs it. Without a display it
# starts a virtual one, saves a screenshot of the window once the page has loaded and says where.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# Only the application and its bundle: the tests and benchmarks have scripts of their own.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKORA_TESTS=OFF -DVELKORA_BENCH=OFF
cmake --build build --parallel "$(nproc)" --target velkora velkora_bundle
app=build/Velkora.app/Contents/MacOS/velkora
if [[ -n "${DISPLAY:-}" ]]; then
  exec "$app"
fi
exec bash scripts/headless-run.sh "$app"
