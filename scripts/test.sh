#!/usr/bin/env bash
# Installs what is missing, builds once with AddressSanitizer and UndefinedBehaviorSanitizer,
# then runs every test: unit and loopback tests in parallel, window and port-3000 tests one
# at a time (ctest resource locks); last, every fuzz target over its seeds and reproducers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${VELKORA_TEST_BUILD_DIR:-build-test}
# The fuzz targets (clang, their own build folder) build beside the main build; afterwards each
# runs once over its seed inputs and the reproducers of faults found before.
mkdir -p "$build"
fuzz_log="$build/fuzz-build.log"
bash scripts/fuzz.sh --build >"$fuzz_log" 2>&1 &
fuzz_build=$!
trap 'kill "$fuzz_build" 2>/dev/null || true' EXIT
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKORA_SANITIZE=ON -DVELKORA_WERROR=ON
cmake --build "$build" --parallel "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=$(( $(nproc) > 2 ? $(nproc) : 2 ))
status=0
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600 "$@" || status=$?
if ! wait "$fuzz_build"; then
  cat "$fuzz_log" >&2
  echo "fuzz targets failed to build" >&2
  exit 1
fi
trap - EXIT
bash scripts/fuzz.sh --regress || status=1
exit "$status"
