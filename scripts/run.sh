#!/usr/bin/env bash
# Installs what is missing, builds the application bundle and runs it. Without a display it
# starts a virtual one, saves a screenshot of the window once the page has loaded and says where.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$(nproc)"
app=build/Velkora.app/Contents/MacOS/velkora
if [[ -n "${DISPLAY:-}" ]]; then
  exec "$app"
fi
exec bash scripts/headless-run.sh "$app"
