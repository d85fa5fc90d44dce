#!/bin/bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test under CTest; then builds every fuzz target with clang and
# runs each briefly on its seed corpus (scripts/fuzz_smoke.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
BUILD=${BUILD_DIR:-build/test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DGW_SANITIZE=ON -DGW_MTD_SIM=ON -DGW_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Many tests spend their time waiting on the processes they start: a small
# machine still runs four at a time.
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4
(cd "$BUILD" && ctest --output-on-failure -j"$jobs" --timeout 300)
# Every fuzz target built with clang and run briefly on its seeds.
scripts/fuzz_smoke.sh
