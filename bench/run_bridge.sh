#!/bin/bash
# Builds the bridge benchmark in a Release tree and prints the numbers: a
# D-Bus call of a bus function through dmbus_bridge (D-Bus client ->
# dbus-daemon -> bridge -> router -> plug-in host and back) against the same
# call answered by a plain D-Bus service on the same dbus-daemon, with 1 and
# 16 callers; and the bridge's memory idle and with 1,000 signal
# subscriptions.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench}
secs=${BRIDGE_BENCH_SECONDS:-3}
# The build, work directory, clean-up, waits and DMBUS_SYSTEM of the router
# benchmarks.
. "$src/bench/sysbus_common.sh" bridge_bench

"$src/scripts/dbus-session.conf.sh" "$work" > "$work/bus.conf"
address=unix:path=$work/dbus.sock
export DBUS_SESSION_BUS_ADDRESS=$address

dbus-daemon --config-file="$work/bus.conf" --nofork > "$work/dbus.log" 2>&1 &
pids+=("$!")
wait_for "$work/dbus.sock"
"$bin/dmbus_sysbus" -f > "$work/router.log" 2>&1 &
pids+=("$!")
wait_for "$DMBUS_SYSTEM"
"$bin/dmbus_plugin" -f -n bench -I "$work/bench.sock" -c "$src/services/dmbus-dbus/tests/plugin/bridgetest.odl" \
  > "$work/plugin.log" 2>&1 &
pids+=("$!")
wait_for "$work/bench.sock"
"$bin/dmbus_bridge" -f > "$work/bridge.log" 2>&1 &
bridge=$!
pids+=("$bridge")
"$bin/bridge_bench" plain "$address" > "$work/plain.log" 2>&1 &
pids+=("$!")
wait_for "$work/plain.log"
for _ in $(seq 200); do
  dbus-send --session --print-reply --dest=com.tevrano.dm /Test com.tevrano.dm.Test.echo string:up >/dev/null 2>&1 && break
  sleep 0.05
done

echo "== memory"
idle=$("$bin/bridge_bench" rss "$bridge")
"$bin/bridge_bench" subscribe 1000 > "$work/subs.log" 2>&1 &
pids+=("$!")
wait_for "$work/subs.log"
subs=$("$bin/bridge_bench" rss "$bridge")
awk -v i="$idle" -v s="$subs" 'BEGIN {
  printf "bridge RSS idle %.1f MiB; with 1,000 signal subscriptions %.1f MiB (%.2f KiB each)\n", i / 1024, s / 1024, (s - i) / 1000 }'

echo "== one call of a bus function through the bridge against a plain D-Bus service (${secs}s each)"
for n in 1 16; do
  read -r bcalls blat < <("$bin/bridge_bench" calls "$n" "$secs" "$address" com.tevrano.dm /Test)
  read -r pcalls plat < <("$bin/bridge_bench" calls "$n" "$secs" "$address" org.bench.Plain /Test)
  awk -v n="$n" -v bc="$bcalls" -v bl="$blat" -v pc="$pcalls" -v pl="$plat" 'BEGIN {
    printf "%2d caller(s): bridge %6.0f calls/s, %6.1f us each | plain service %6.0f calls/s, %6.1f us each | %.2fx the plain call; the bridge adds %.2fx its latency (target <= 1.5x)\n",
           n, bc, bl, pc, pl, bl / pl, (bl - pl) / pl }'
done
