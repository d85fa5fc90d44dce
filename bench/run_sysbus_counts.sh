#!/bin/bash
# Counts what a routed get costs the router, in figures a busy machine does
# not change: user-space instructions per call (the router under callgrind,
# counted over the calls only) and system calls per call (strace), with 0,
# 1000 and 3000 idle clients connected. Times vary with the load; these do
# not. Then the same counts for the calling client, and the instructions of a
# private dbus-daemon per D-Bus method call for comparison. SYSBUS_COUNT_SECONDS sets the length of each measurement (3).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench}
secs=${SYSBUS_COUNT_SECONDS:-3}
WAIT_TICKS=1200   # the router under valgrind starts slowly
. "$src/bench/sysbus_common.sh" sysbus_bench dmbus_sysbus sysbus_test_server
start_router() {  # command prefix
  rm -f "$DMBUS_SYSTEM"
  "$@" "$bin/dmbus_sysbus" -f > "$work/router.log" 2>&1 &
  router=$!
  pids+=("$router")
  wait_for "$DMBUS_SYSTEM"
  "$bin/sysbus_test_server" --app bench --object Bench --quiet > "$work/server.log" 2>&1 &
  server=$!
  pids+=("$server")
  wait_for "$work/server.log"
}
stop() {
  for p in "$@"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}
idle=
start_idle() {
  idle=
  [ "$1" -gt 0 ] || return 0
  rm -f "$work/idle.log"
  "$bin/sysbus_bench" idle-bus "$1" > "$work/idle.log" 2>&1 &
  idle=$!
  pids+=("$idle")
  wait_for "$work/idle.log"
}

echo "== router instructions per call (user space, callgrind)"
for n in 0 1000 3000; do
  start_router valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" --dump-instr=no
  start_idle "$n"
  callgrind_control -z "$router" > /dev/null 2>&1
  rate=$("$bin/sysbus_bench" bus 1 "$secs")   # calls per second
  callgrind_control -d "$router" > /dev/null 2>&1
  ir=$(cat "$work"/cg.* | awk '/^totals:/ { t = $2 } END { print t }')
  awk -v n="$n" -v ir="$ir" -v r="$rate" -v s="$secs" 'BEGIN {
    printf "%4d idle clients: %6d calls, %8.0f instructions per call\n", n, r * s, ir / (r * s) }'
  [ -z "$idle" ] || stop "$idle"
  stop "$server" "$router"
  rm -f "$work"/cg.*
done

echo "== system calls per call (strace)"
for n in 0 1000 3000; do
  start_router
  start_idle "$n"
  strace -c -o "$work/strace" -p "$router" 2> /dev/null &
  tracer=$!
  sleep 0.5
  rate=$("$bin/sysbus_bench" bus 1 "$secs")
  kill -INT "$tracer"
  wait "$tracer" || true
  total=$(awk '$NF == "total" { print $4 }' "$work/strace")
  awk -v n="$n" -v t="$total" -v r="$rate" -v s="$secs" 'BEGIN {
    printf "%4d idle clients: %6d calls, %.2f system calls per call\n", n, r * s, t / (r * s) }'
  [ -z "$idle" ] || stop "$idle"
  stop "$server" "$router"
done

echo "== client system calls per call (strace; those made at least once per two calls)"
start_router
rate=$(strace -f -c -o "$work/strace" "$bin/sysbus_bench" bus 1 "$secs")
awk -v r="$rate" -v s="$secs" '
  NR > 2 && $NF != "total" && $1 ~ /^[0-9.]+$/ && $4 >= r * s / 2 { per += $4; names = names " " $NF }
  END { printf "%6d calls, %.2f system calls per call:%s\n", r * s, per / (r * s), names }' "$work/strace"
stop "$server" "$router"

echo "== dbus-daemon instructions per method call (user space, callgrind)"
dbus=unix:path=$work/dbus.sock
valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" --dump-instr=no \
  dbus-daemon --session --address="$dbus" --nofork --nopidfile > "$work/dbus.log" 2>&1 &
daemon=$!
pids+=("$daemon")
wait_for "$work/dbus.sock"
"$bin/sysbus_bench" dbus-server "$dbus" > "$work/dbus-server.log" 2>&1 &
dserver=$!
pids+=("$dserver")
wait_for "$work/dbus-server.log"
callgrind_control -z "$daemon" > /dev/null 2>&1
rate=$("$bin/sysbus_bench" dbus 1 "$secs" "$dbus")
callgrind_control -d "$daemon" > /dev/null 2>&1
ir=$(cat "$work"/cg.* | awk '/^totals:/ { t = $2 } END { print t }')
awk -v ir="$ir" -v r="$rate" -v s="$secs" 'BEGIN {
  printf "%6d calls, %8.0f instructions per call\n", r * s, ir / (r * s) }'
rate=$(strace -f -c -o "$work/strace" "$bin/sysbus_bench" dbus 1 "$secs" "$dbus")
echo "D-Bus client:"
awk -v r="$rate" -v s="$secs" '
  NR > 2 && $NF != "total" && $1 ~ /^[0-9.]+$/ && $4 >= r * s / 2 { per += $4; names = names " " $NF }
  END { printf "%6d calls, %.2f system calls per call:%s\n", r * s, per / (r * s), names }' "$work/strace"
stop "$dserver" "$daemon"

echo "== dbus-daemon system calls per method call (strace)"
rm -f "$work/dbus.sock"
dbus-daemon --session --address="$dbus" --nofork --nopidfile > "$work/dbus.log" 2>&1 &
daemon=$!
pids+=("$daemon")
wait_for "$work/dbus.sock"
rm -f "$work/dbus-server.log"
"$bin/sysbus_bench" dbus-server "$dbus" > "$work/dbus-server.log" 2>&1 &
dserver=$!
pids+=("$dserver")
wait_for "$work/dbus-server.log"
strace -c -o "$work/strace" -p "$daemon" 2> /dev/null &
tracer=$!
sleep 0.5
rate=$("$bin/sysbus_bench" dbus 1 "$secs" "$dbus")
kill -INT "$tracer"
wait "$tracer" || true
total=$(awk '$NF == "total" { print $4 }' "$work/strace")
awk -v t="$total" -v r="$rate" -v s="$secs" 'BEGIN {
  printf "%6d calls, %.2f system calls per call\n", r * s, t / (r * s) }'
stop "$dserver" "$daemon"
