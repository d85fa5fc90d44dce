#!/bin/bash
# Runs the whole CTest suite RUNS times (default 5) while busy loops keep
# every CPU busy twice over, then names each test that failed even once,
# with how many of the runs it failed. Builds the test build first, as the
# test command (scripts/test.sh) configures it, warnings as errors included
# (BUILD_DIR, default build/test).
#
#   scripts/stress_tests.sh [RUNS]
#
# Each run's CTest output goes to $BUILD_DIR/stress/run-N.log. The status is
# 0 when every test passed every run.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [RUNS]   (RUNS: a whole number from 1, default 5)" >&2
  exit 2
fi
scripts/deps.sh
BUILD=${BUILD_DIR:-build/test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DGW_SANITIZE=ON -DGW_MTD_SIM=ON -DGW_BUILD_TESTS=ON -DGW_WERROR=ON >/dev/null
cmake --build "$BUILD"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cpus=$(nproc)
jobs=$cpus
[ "$jobs" -ge 4 ] || jobs=4
logs=$BUILD/stress
mkdir -p "$logs"

# The load: two busy loops per CPU, stopped however the script ends, and
# a run under way with them (CTest ends its tests on SIGINT).
busy=()
ctest_pid=
stop_load() {
  [ -z "$ctest_pid" ] || kill -INT "$ctest_pid" 2>/dev/null || true
  [ "${#busy[@]}" -eq 0 ] || kill "${busy[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  busy=()
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for ((i = 0; i < 2 * cpus; i++)); do
  (while :; do :; done) &
  busy+=("$!")
done

declare -A failed=()
for ((run = 1; run <= runs; run++)); do
  log=$logs/run-$run.log
  status=0
  # In the background: a signal to the script stops it at once.
  (cd "$BUILD" && exec ctest --output-on-failure -j"$jobs") > "$log" 2>&1 &
  ctest_pid=$!
  wait "$ctest_pid" || status=$?
  ctest_pid=
  # index:name per line; absent when nothing failed.
  list=$BUILD/Testing/Temporary/LastTestsFailed.log
  n=0
  if [ "$status" -ne 0 ] && [ -f "$list" ]; then
    while IFS= read -r line; do
      name=${line#*:}
      failed[$name]=$((${failed[$name]:-0} + 1))
      n=$((n + 1))
    done < "$list"
  fi
  if [ "$status" -ne 0 ] && [ "$n" -eq 0 ]; then
    echo "run $run of $runs: ctest failed without naming a test (status $status): see $log"
    failed["(ctest itself, see $log)"]=$((${failed["(ctest itself, see $log)"]:-0} + 1))
  else
    echo "run $run of $runs: $n failed tests ($(cut -d' ' -f1-3 /proc/loadavg) load; $log)"
  fi
done
stop_load

if [ "${#failed[@]}" -eq 0 ]; then
  echo "every test passed $runs of $runs runs under load"
  exit 0
fi
echo "failed at least once under load:"
for name in "${!failed[@]}"; do
  echo "  $name: failed ${failed[$name]} of $runs"
done | LC_ALL=C sort
exit 1
