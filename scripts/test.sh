#!/bin/bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test under CTest; then builds every fuzz target with clang and
# runs each briefly on its seed corpus (scripts/fuzz_smoke.sh). Compiler
# warnings are errors in both builds (GW_WERROR).
#
# One line per step; what the package manager, the builds and the tests
# print goes to a log whose path is shown when a step fails, with the
# failing tests' names.
#   BUILD_DIR  build tree of the tests (build/test)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build/test}
mkdir -p "$BUILD"
LOG=$(cd "$BUILD" && pwd)/test.log
: >"$LOG"

STEPS_NAME=test
. scripts/steps.sh

step "checking the Debian packages (scripts/deps.sh)" scripts/deps.sh
step "configuring $BUILD (Debug, AddressSanitizer, UndefinedBehaviorSanitizer)" \
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DGW_SANITIZE=ON -DGW_MTD_SIM=ON -DGW_BUILD_TESTS=ON -DGW_WERROR=ON
step "building in $BUILD" cmake --build "$BUILD"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Many tests spend their time waiting on the processes they start: a small
# machine still runs four at a time.
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4
echo "-- running every test (CTest, $jobs at a time)"
if ! (cd "$BUILD" && ctest --output-on-failure -j"$jobs" --timeout 300) >>"$LOG" 2>&1; then
  failed=$BUILD/Testing/Temporary/LastTestsFailed.log
  if [ -s "$failed" ]; then
    echo "test: these tests failed (their output is in the log):" >&2
    cut -d: -f2- "$failed" | sed 's/^/   /' >&2
  fi
  fail "running the tests"
fi
grep -E '^[0-9]+% tests passed' "$LOG" | tail -n 1 | sed 's/^/   /'

# Every fuzz target built with clang and run briefly on its seeds.
echo "-- building the fuzz targets with clang and running each on its seeds (scripts/fuzz_smoke.sh)"
if ! scripts/fuzz_smoke.sh >>"$LOG" 2>&1; then
  grep -E '^fuzz_smoke: failed:' "$LOG" | sed 's/^/   /' >&2 ||
    grep -m 5 -E '(error|Error):' "$LOG" | sed 's/^/   /' >&2 || true
  fail "the fuzz smoke test"
fi
echo "-- done"
