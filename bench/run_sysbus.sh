#!/bin/bash
# Builds the system-bus router benchmarks in a Release tree and prints the
# numbers: round trips of a small get through the router against a D-Bus
# method call through a private dbus-daemon and against a bare relay, and
# the memory of the router and of a served model.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench}
secs=${SYSBUS_BENCH_SECONDS:-3}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target sysbus_bench dmbus_sysbus sysbus_test_server >/dev/null
bin=$build/bin

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 8192 2>/dev/null || true

wait_for() {  # a socket, or a line READY in a log
  for _ in $(seq 200); do
    if [ -S "$1" ] || { [ -f "$1" ] && grep -q READY "$1"; }; then return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for $1" >&2
  exit 1
}

export DMBUS_SYSTEM=$work/sys
"$bin/dmbus_sysbus" -f > "$work/router.log" 2>&1 &
router=$!
pids+=("$router")
wait_for "$DMBUS_SYSTEM"
sleep 0.2
echo "== memory"
"$bin/sysbus_bench" mem-router "$router" 1000
"$bin/sysbus_bench" mem-model "$bin/sysbus_test_server" 10000

"$bin/sysbus_test_server" --app bench --object Bench --quiet > "$work/server.log" 2>&1 &
pids+=("$!")
wait_for "$work/server.log"
read -r req rep < <("$bin/sysbus_bench" sizes)

dbus-daemon --session --address="unix:path=$work/dbus.sock" --nofork --nopidfile > "$work/dbus.log" 2>&1 &
pids+=("$!")
wait_for "$work/dbus.sock"
"$bin/sysbus_bench" dbus-server "unix:path=$work/dbus.sock" > "$work/dbus-server.log" 2>&1 &
pids+=("$!")
wait_for "$work/dbus-server.log"

"$bin/sysbus_bench" relay-echo "$work/echo.sock" "$rep" > "$work/echo.log" 2>&1 &
pids+=("$!")
wait_for "$work/echo.log"
"$bin/sysbus_bench" relay-server "$work/relay.sock" "$work/echo.sock" > "$work/relay.log" 2>&1 &
pids+=("$!")
wait_for "$work/relay.log"

# Every process of a run on one CPU: the cost of a round trip without the
# cross-CPU wake-ups, whose price varies from run to run on a virtual machine.
pin() {
  for p in "${pids[@]}"; do taskset -a -p -c "$1" "$p" > /dev/null; done
}
all=0-$(( $(nproc) - 1 ))
run() {  # clients, CPU list
  local n=$1 cpus=$2
  pin "$cpus"
  bus=$(taskset -c "$cpus" "$bin/sysbus_bench" bus "$n" "$secs")
  dbus=$(taskset -c "$cpus" "$bin/sysbus_bench" dbus "$n" "$secs" "unix:path=$work/dbus.sock")
  relay=$(taskset -c "$cpus" "$bin/sysbus_bench" relay "$n" "$secs" "$work/relay.sock" "$req" "$rep")
  awk -v n="$n" -v c="$cpus" -v bus="$bus" -v dbus="$dbus" -v relay="$relay" 'BEGIN {
    printf "%2d client(s), CPUs %-4s: bus %7.0f calls/s | D-Bus %7.0f calls/s (bus %.2fx) | bare relay %7.0f calls/s (bus %.2f of it)\n",
           n, c, bus, dbus, bus / dbus, relay, bus / relay }'
}
echo "== round trips (${secs}s each; bus frames: request $req bytes, reply and done $rep bytes)"
run 1 0
run 16 0
run 1 "$all"
run 16 "$all"
