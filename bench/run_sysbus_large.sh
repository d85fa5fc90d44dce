#!/bin/bash
# Large values through the router against the same through a dbus-daemon: a
# get of one 1 MiB string parameter, and a call that returns 10,000 short
# strings. Every process of a run (client, broker, server) is pinned to one
# CPU; each round runs both buses back to back, and the summary gives
# min/median/max of the ratios over the rounds, with the page faults per
# call of the three processes (a heap that grows and shrinks each call
# shows there). SYSBUS_CPU (7) the CPU, SYSBUS_BENCH_SECONDS (3) each run,
# SYSBUS_BENCH_REPS (5) the rounds, LARGE_BYTES (1048576), LIST_COUNT (10000).
# Last, dmbus_dump of a tree of DUMP_OBJECTS (100000) objects: its peak
# memory against that of a dump of one object, per object printed.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench}
secs=${SYSBUS_BENCH_SECONDS:-3}
reps=${SYSBUS_BENCH_REPS:-5}
cpu=${SYSBUS_CPU:-7}
bytes=${LARGE_BYTES:-1048576}
count=${LIST_COUNT:-10000}
dump_objects=${DUMP_OBJECTS:-100000}
. "$src/bench/sysbus_common.sh" sysbus_bench dmbus_sysbus sysbus_test_server dmbus_dump

taskset -c "$cpu" "$bin/dmbus_sysbus" -f > "$work/router.log" 2>&1 &
router=$!
pids+=("$router")
wait_for "$DMBUS_SYSTEM"
taskset -c "$cpu" "$bin/sysbus_test_server" --app large --large "$bytes" --list "$count" --quiet > "$work/server.log" 2>&1 &
server=$!
pids+=("$server")
wait_for "$work/server.log"
dbus=unix:path=$work/dbus.sock
taskset -c "$cpu" dbus-daemon --session --address="$dbus" --nofork --nopidfile > "$work/dbus.log" 2>&1 &
daemon=$!
pids+=("$daemon")
wait_for "$work/dbus.sock"
taskset -c "$cpu" "$bin/sysbus_bench" dbus-large-server "$dbus" "$bytes" "$count" > "$work/dbus-server.log" 2>&1 &
dserver=$!
pids+=("$dserver")
wait_for "$work/dbus-server.log"

faults() { awk '{ print $10 }' "/proc/$1/stat"; }   # minor faults so far
results=$work/results
# One run: bus name, what, broker, server, then the client's arguments.
measure() {
  local name=$1 what=$2 broker=$3 service=$4 b0 s0 b1 s1 cf rate
  shift 4
  b0=$(faults "$broker"); s0=$(faults "$service")
  cf=$({ /usr/bin/time -f "%R" -o "$work/time" taskset -c "$cpu" "$bin/sysbus_bench" "$@" > "$work/rate"; cat "$work/time"; })
  rate=$(cat "$work/rate")
  b1=$(faults "$broker"); s1=$(faults "$service")
  awk -v name="$name" -v what="$what" -v r="$rate" -v s="$secs" -v cf="$cf" -v bf=$((b1 - b0)) -v sf=$((s1 - s0)) 'BEGIN {
    calls = r * s
    printf "%s %s %.1f %.0f %.0f %.0f\n", name, what, r, cf / calls, bf / calls, sf / calls }' | tee -a "$results" |
  awk '{ printf "%-5s %-4s %8.1f calls/s; page faults per call: client %5d, broker %5d, server %5d\n", $1, $2, $3, $4, $5, $6 }'
}

for round in $(seq "$reps"); do
  echo "== round $round of $reps (${secs}s each, everything on CPU $cpu; text $bytes bytes, list $count strings)"
  measure bus text "$router" "$server" bus-text 1 "$secs" "$bytes"
  measure dbus text "$daemon" "$dserver" dbus-text 1 "$secs" "$bytes" "$dbus"
  measure bus list "$router" "$server" bus-list 1 "$secs" "$count"
  measure dbus list "$daemon" "$dserver" dbus-list 1 "$secs" "$count" "$dbus"
done

echo "== summary over $reps round(s): min / median / max"
python3 - "$results" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
def show(label, values, unit=""):
    values = sorted(values)
    print(f"{label}: {values[0]:.2f} / {statistics.median(values):.2f} / {values[-1]:.2f}{unit}")
for what, label in (("text", "get of a long string"), ("list", "call returning many strings")):
    bus = [r for r in rows if r[0] == "bus" and r[1] == what]
    dbus = [r for r in rows if r[0] == "dbus" and r[1] == what]
    show(f"bus / D-Bus calls per second, {label}", [float(a[2]) / float(b[2]) for a, b in zip(bus, dbus)], "x")
    show(f"  bus calls per second", [float(r[2]) for r in bus])
    show(f"  D-Bus calls per second", [float(r[2]) for r in dbus])
    show(f"  bus page faults per call, all three processes", [sum(float(x) for x in r[3:6]) for r in bus])
    show(f"  D-Bus page faults per call, all three processes", [sum(float(x) for x in r[3:6]) for r in dbus])
PY

echo "== dmbus_dump of $dump_objects objects (peak RSS, median of $reps)"
"$bin/sysbus_test_server" --app tree --object Tree --instances "$dump_objects" --quiet > "$work/tree.log" 2>&1 &
pids+=("$!")
wait_for "$work/tree.log"
uri="dmbus://ipc:{$DMBUS_SYSTEM}/Tree"
peak() {  # KiB, objects printed
  /usr/bin/time -f "%M" -o "$work/time" "$bin/dmbus_dump" -U "$uri" -D "$1" > "$work/dump.out"
  echo "$(cat "$work/time") $(grep -c '^Tree[.0-9A-Za-z]*$' "$work/dump.out")"
}
for round in $(seq "$reps"); do
  echo "$(peak 0) $(peak -1)"
done | sort -n -k3 | awk -v reps="$reps" 'NR == int((reps + 1) / 2) {
  printf "one object %d KiB; %d objects %d KiB: %.1f bytes per object printed\n", $1, $4, $3, ($3 - $1) * 1024 / ($4 - $2) }'
