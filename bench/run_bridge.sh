#!/bin/bash
# Builds the bridge benchmark in a Release tree and prints the numbers: a
# D-Bus call of a bus function through dmbus_bridge (D-Bus client ->
# dbus-daemon -> bridge -> router -> plug-in host and back) against the same
# call answered by a plain D-Bus service on the same dbus-daemon, with 1 and
# 16 callers; the bridge's memory idle, with 1,000 signal subscriptions and
# around large arrays; and how soon calls are answered again after the
# router is killed and started anew.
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
router=$!
pids+=("$router")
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

echo "== large arrays through the bridge (echoed by a bus function), a small caller meanwhile"
client=("/usr/bin/python3" "$src/services/dmbus-dbus/tests/dbus/client.py" size /Test com.tevrano.dm.Test echov)
kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
"${client[@]}" "[dbus.ByteArray(b'x' * 4096), dbus.Array([7] * 4096, signature='i')]" 2 > /dev/null
echo 5 > "/proc/$bridge/clear_refs"  # the peak starts from now
idle=$(kib "$bridge" VmRSS)
small=0
"${client[@]}" "[dbus.ByteArray(b'x' * 1048576)]" 20 > "$work/ay.log" &
big=$!
while kill -0 "$big" 2>/dev/null; do
  dbus-send --session --print-reply --dest=com.tevrano.dm /Test org.freedesktop.DBus.Properties.Get \
    string:com.tevrano.dm.Test string:Str > /dev/null && small=$((small + 1))
done
wait "$big"
peak_ay=$(kib "$bridge" VmHWM)
after_ay=$(kib "$bridge" VmRSS)
"${client[@]}" "[dbus.Array([7] * 250000, signature='i')]" 5 > "$work/ai.log"
peak=$(kib "$bridge" VmHWM)
after=$(kib "$bridge" VmRSS)
printf "1 MiB ay x20: %s; 250,000-element ai x5: %s\n" "$(sort -u "$work/ay.log" | tr '\n' ' ')" \
  "$(sort -u "$work/ai.log" | tr '\n' ' ')"
awk -v i="$idle" -v pa="$peak_ay" -v aa="$after_ay" -v p="$peak" -v a="$after" -v s="$small" 'BEGIN {
  printf "bridge idle %.1f MiB; peak %.1f MiB with the ay (+%.1f), %.1f MiB with the ai too (+%.1f, target +16); after %.1f MiB; %d small calls answered meanwhile\n",
         i / 1024, pa / 1024, (pa - i) / 1024, p / 1024, (p - i) / 1024, a / 1024, s }'

runs=${BRIDGE_BENCH_RESTARTS:-5}
echo "== router killed (-9) and started again: first answered call after the new router listens (${runs} runs)"
now_ms() { date +%s%3N; }
for r in $(seq "$runs"); do
  kill -9 "$router"
  wait "$router" 2>/dev/null || true
  rm -f "$DMBUS_SYSTEM"  # the new socket tells the new router listens
  "$bin/dmbus_sysbus" -f > "$work/router$r.log" 2>&1 &
  router=$!
  pids+=("$router")
  until [ -S "$DMBUS_SYSTEM" ]; do sleep 0.002; done
  t0=$(now_ms)
  until dbus-send --session --print-reply --reply-timeout=1000 --dest=com.tevrano.dm /Test \
    org.freedesktop.DBus.Properties.Get string:com.tevrano.dm.Test string:Str 2>/dev/null | grep -q hello; do :; done
  echo "run $r: $(( $(now_ms) - t0 )) ms (target at most 2000)"
done
