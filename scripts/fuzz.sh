#!/usr/bin/env bash
# The parsers' libFuzzer targets, built with clang-16 (AddressSanitizer, UndefinedBehaviorSanitizer)
# into build-fuzz/, apart from the main build.
#   scripts/fuzz.sh [seconds]   build, then fuzz every target for that long (default 60), in parallel
#   scripts/fuzz.sh --regress   build, then run every target once over its seeds and regressions
#   scripts/fuzz.sh --build     build only
# New inputs go to build-fuzz/corpus/<target>/, failing ones to build-fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELKORA_FUZZ_BUILD_DIR:-build-fuzz}
jobs=${VELKORA_FUZZ_JOBS:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}
mode=run
seconds=60
case "${1:-}" in
  --regress) mode=regress ;;
  --build) mode=build ;;
  "") ;;
  *[!0-9]*) echo "usage: $0 [seconds | --regress | --build]" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac

# libstdc++ 12's <expected> asks for C++20 concepts by their feature macro, which clang 16
# implements without announcing.
flags="-D__cpp_concepts=202002L -Wno-macro-redefined -g -O1 -fno-omit-frame-pointer"
flags+=" -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVELKORA_TESTS=OFF -DVELKORA_BENCH=OFF -DVELKORA_FUZZ=ON >/dev/null
cmake --build "$build" --target velkora_fuzz --parallel "${VELKORA_FUZZ_BUILD_JOBS:-$(nproc)}"
[[ $mode == build ]] && exit 0

targets=()
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" _fuzz.cpp)
  targets+=("$name")
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target; its output goes to build-fuzz/logs/<target>.log.
run_one() {
  local name=$1 dirs=()
  for d in "fuzz/corpus/$name" "fuzz/regressions/$name"; do [[ -d $d ]] && dirs+=("$d"); done
  mkdir -p "$build/artifacts/$name" "$build/corpus/$name"
  local common=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/artifacts/$name/")
  if [[ $mode == regress ]]; then
    "$build/fuzz/fuzz_$name" "${common[@]}" -runs=0 "${dirs[@]}" >"$build/logs/$name.log" 2>&1
  else
    "$build/fuzz/fuzz_$name" "${common[@]}" -max_len=4096 -max_total_time="$seconds" -print_final_stats=1 \
      "$build/corpus/$name" "${dirs[@]}" >"$build/logs/$name.log" 2>&1
  fi
}

failed=()
mkdir -p "$build/logs"
for name in "${targets[@]}"; do
  while (( $(jobs -rp | wc -l) >= jobs )); do sleep 0.2; done
  (if run_one "$name"; then echo 0; else echo 1; fi >"$build/logs/$name.status") &
done
wait
for name in "${targets[@]}"; do
  if [[ $(cat "$build/logs/$name.status") == 0 ]]; then
    echo "fuzz $name: ok"
  else
    echo "fuzz $name: FAILED (see $build/logs/$name.log)"
    tail -n 30 "$build/logs/$name.log" >&2
    failed+=("$name")
  fi
done
((${#failed[@]} == 0))
