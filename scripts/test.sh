#!/usr/bin/env bash
# Installs what is missing, builds once with AddressSanitizer and UndefinedBehaviorSanitizer,
# then runs every test: unit and loopback tests in parallel, window and port-3000 tests one
# at a time (ctest resource locks).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${VELKORA_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKORA_SANITIZE=ON -DVELKORA_WERROR=ON
cmake --build "$build" --parallel "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=$(( $(nproc) > 2 ? $(nproc) : 2 ))
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600 "$@"
