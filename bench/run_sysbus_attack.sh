#!/bin/bash
# A client that pipelines whole-tree gets and never reads, against a host
# whose tree answers with about 100 KB, and what the others see meanwhile;
# the same through a dbus-daemon (calls of a method returning 100 KB). Each
# round runs one attack of ATTACK_SECONDS (10) on each bus, back to back: a
# new non-reader every second, ATTACK_COUNT (200) calls each. Meanwhile one
# client asks for a small get (the attacked host's top object on the bus,
# another service's method on D-Bus) and one for the whole tree, each
# waiting 1 ms between calls. A round counts whether the host dropped its
# router link ("does not read its output") and the non-readers the broker
# closed; the summary gives min/median/max of the latencies over
# ATTACK_ROUNDS (10) rounds and the brokers' peak memory beside what the
# non-readers asked for (what a broker that holds nobody back would keep).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench}
. "$src/bench/sysbus_common.sh" sysbus_bench dmbus_sysbus sysbus_test_server
secs=${ATTACK_SECONDS:-10}
rounds=${ATTACK_ROUNDS:-10}
count=${ATTACK_COUNT:-200}
chmod 755 "$work"
# The non-reader on the bus runs as another user where we can (a session
# dbus-daemon admits only its own user).
other=()
if [ "$(id -u)" = 0 ] && command -v setpriv > /dev/null; then
  other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

"$bin/dmbus_sysbus" -f --verbose 200 > "$work/router.log" 2>&1 &
router=$!
pids+=("$router")
wait_for "$DMBUS_SYSTEM"
chmod 666 "$DMBUS_SYSTEM"
"$bin/sysbus_test_server" --app big --object Big --instances 1000 --quiet --verbose 200 > "$work/host.log" 2>&1 &
host=$!
pids+=("$host")
wait_for "$work/host.log"
"$bin/sysbus_bench" latency Big 0xFFFFFFFF 0.2 > /dev/null   # the tree is served

dbus=unix:path=$work/dbus.sock
dbus-daemon --session --address="$dbus" --nofork --nopidfile > "$work/dbus.log" 2>&1 &
daemon=$!
pids+=("$daemon")
wait_for "$work/dbus.sock"
chmod 666 "$work/dbus.sock"
"$bin/sysbus_bench" dbus-server "$dbus" > "$work/dbus-server.log" 2>&1 &
pids+=("$!")
wait_for "$work/dbus-server.log"
"$bin/sysbus_bench" dbus-large-server "$dbus" 100000 1 > "$work/dbus-large.log" 2>&1 &
pids+=("$!")
wait_for "$work/dbus-large.log"

hwm() { awk '/VmHWM/ { print $2 }' "/proc/$1/status"; }   # peak RSS, KiB
results=$work/results
for round in $(seq "$rounds"); do
  echo "== round $round of $rounds (${secs}s each, a new non-reader every second, $count calls each)"
  # The bus.
  drops0=$(grep -c "does not read its output" "$work/host.log" || true)
  "${other[@]}" "$bin/sysbus_bench" attack Big "$count" "$secs" > "$work/attack.out" &
  attacker=$!
  "$bin/sysbus_bench" latency Big 0 "$secs" > "$work/small.out" &
  small=$!
  "$bin/sysbus_bench" latency Big 0xFFFFFFFF "$secs" > "$work/tree.out"
  wait "$small" "$attacker"
  drops=$(( $(grep -c "does not read its output" "$work/host.log" || true) - drops0 ))
  read -r closed conns < <(tail -1 "$work/attack.out")
  read -r sn sf s50 s99 smax < "$work/small.out"
  read -r tn tf t50 t99 tmax < "$work/tree.out"
  echo "bus $drops $closed $conns $sn $sf $s50 $s99 $smax $tn $tf $t50 $t99 $tmax" >> "$results"
  echo "bus:   host dropped its link $drops time(s); $closed of $conns non-readers closed;" \
       "small get p50 $s50 p99 $s99 max $smax ms ($sn calls, $sf unanswered);" \
       "tree p50 $t50 p99 $t99 max $tmax ms ($tn calls, $tf unanswered)"
  # D-Bus.
  "$bin/sysbus_bench" dbus-attack "$dbus" "$count" "$secs" > "$work/attack.out" &
  attacker=$!
  "$bin/sysbus_bench" dbus-latency "$dbus" "$secs" > "$work/small.out"
  wait "$attacker"
  read -r closed conns < <(tail -1 "$work/attack.out")
  read -r sn sf s50 s99 smax < "$work/small.out"
  echo "dbus 0 $closed $conns $sn $sf $s50 $s99 $smax" >> "$results"
  echo "D-Bus: $closed of $conns non-readers closed; small call p50 $s50 p99 $s99 max $smax ms ($sn calls, $sf failed)"
  sleep 0.5   # both brokers drop the closed connections
done

echo "== summary over $rounds round(s): min / median / max"
echo "host link dropped in $(awk '$1 == "bus" && $2 > 0' "$results" | wc -l) of $rounds rounds;" \
     "router warnings naming a non-reader: $(grep -c "does not read its answers" "$work/router.log" || true)"
echo "peak RSS: router $(hwm "$router") KiB, host $(hwm "$host") KiB, dbus-daemon $(hwm "$daemon") KiB;" \
     "a round's non-readers asked for $(( count * secs )) whole trees of about 100 KB"
python3 - "$results" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
def show(label, values, unit=" ms"):
    values = sorted(float(v) for v in values)
    print(f"{label}: {values[0]:.2f} / {statistics.median(values):.2f} / {values[-1]:.2f}{unit}")
bus = [r for r in rows if r[0] == "bus"]
dbus = [r for r in rows if r[0] == "dbus"]
show("bus small get p99", [r[7] for r in bus])
show("D-Bus small call p99", [r[7] for r in dbus])
show("bus small get p50", [r[6] for r in bus])
show("D-Bus small call p50", [r[6] for r in dbus])
show("bus whole-tree get p99", [r[12] for r in bus])
show("bus whole-tree get p50", [r[11] for r in bus])
show("bus non-readers closed per round", [r[2] for r in bus], "")
show("D-Bus non-readers closed per round", [r[2] for r in dbus], "")
print(f"unanswered: bus {sum(int(r[5]) + int(r[10]) for r in bus)}, D-Bus {sum(int(r[5]) for r in dbus)}")
PY
