#!/bin/bash
# Where a round trip's CPU goes: every process of a routed get (client,
# router, serving host) and of a D-Bus method call (client, dbus-daemon,
# service) pinned to one CPU, user and system time per call of each (from
# /proc/PID/stat and the clients' rusage), at 1 and 16 clients. The sums
# bound the rates: on one CPU a call costs what its processes spend. With
# perf, a sampled profile of each bus at 1 client gives the kernel's share.
# SYSBUS_CPU (7) the CPU, SYSBUS_BENCH_SECONDS (3) each run, SYSBUS_BENCH_REPS
# (3) the repetitions; the summary gives min/median/max.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench}
secs=${SYSBUS_BENCH_SECONDS:-3}
reps=${SYSBUS_BENCH_REPS:-3}
cpu=${SYSBUS_CPU:-7}
. "$src/bench/sysbus_common.sh" sysbus_bench dmbus_sysbus sysbus_test_server

taskset -c "$cpu" "$bin/dmbus_sysbus" -f > "$work/router.log" 2>&1 &
router=$!
pids+=("$router")
wait_for "$DMBUS_SYSTEM"
taskset -c "$cpu" "$bin/sysbus_test_server" --app bench --object Bench --quiet > "$work/server.log" 2>&1 &
server=$!
pids+=("$server")
wait_for "$work/server.log"
dbus=unix:path=$work/dbus.sock
taskset -c "$cpu" dbus-daemon --session --address="$dbus" --nofork --nopidfile > "$work/dbus.log" 2>&1 &
daemon=$!
pids+=("$daemon")
wait_for "$work/dbus.sock"
taskset -c "$cpu" "$bin/sysbus_bench" dbus-server "$dbus" > "$work/dbus-server.log" 2>&1 &
dserver=$!
pids+=("$dserver")
wait_for "$work/dbus-server.log"

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14, $15 }' "/proc/$1/stat"; }   # user, system (ticks)
results=$work/results
# One run: bus name, broker, server, then the client's arguments.
measure() {
  local name=$1 broker=$2 service=$3 bu bs su ss bu2 bs2 su2 ss2 cu cs rate
  shift 3
  read -r bu bs < <(cpu_ticks "$broker")
  read -r su ss < <(cpu_ticks "$service")
  read -r cu cs < <({ /usr/bin/time -f "%U %S" -o "$work/time" taskset -c "$cpu" "$bin/sysbus_bench" "$@" > "$work/rate"; cat "$work/time"; })
  rate=$(cat "$work/rate")
  read -r bu2 bs2 < <(cpu_ticks "$broker")
  read -r su2 ss2 < <(cpu_ticks "$service")
  awk -v name="$name" -v n="$2" -v r="$rate" -v s="$secs" -v t="$ticks" -v bu=$((bu2 - bu)) -v bs=$((bs2 - bs)) \
      -v su=$((su2 - su)) -v ss=$((ss2 - ss)) -v cu="$cu" -v cs="$cs" 'BEGIN {
    calls = r * s; f = 1e6 / t / calls; c = 1e6 / calls
    printf "%s %s %.0f %.1f %.1f %.1f %.1f %.1f %.1f\n", name, n, r, cu * c, cs * c, bu * f, bs * f, su * f, ss * f }' | tee -a "$results" |
  awk '{ printf "%-5s %2d client(s): %6.0f calls/s; us per call, user+system: client %4.1f+%4.1f, broker %4.1f+%4.1f, server %4.1f+%4.1f; all %5.1f+%5.1f\n",
         $1, $2, $3, $4, $5, $6, $7, $8, $9, $4 + $6 + $8, $5 + $7 + $9 }'
}

for round in $(seq "$reps"); do
  echo "== repetition $round of $reps (${secs}s each, everything on CPU $cpu)"
  for n in 1 16; do
    measure bus "$router" "$server" bus "$n" "$secs"
    measure dbus "$daemon" "$dserver" dbus "$n" "$secs" "$dbus"
  done
done

if command -v perf > /dev/null; then
  echo "== sampled profile at 1 client (perf, cpu-clock on CPU $cpu): share of the samples"
  for name in bus dbus; do
    args=(bus 1 "$secs")
    [ "$name" = bus ] || args=(dbus 1 "$secs" "$dbus")
    perf record -q -e cpu-clock -C "$cpu" -o "$work/perf.data" -- taskset -c "$cpu" "$bin/sysbus_bench" "${args[@]}" > /dev/null 2>&1
    perf report -i "$work/perf.data" --no-children --sort dso -q -g none 2> /dev/null | awk -v name="$name" '
      { share = $1; sub("%", "", share); if ($2 ~ /kernel/) k += share; else u += share }
      END { printf "%-5s kernel %.1f%%, user space %.1f%%\n", name, k, u }'
  done
fi

echo "== summary over $reps repetition(s): min / median / max"
python3 - "$results" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
def show(label, values, unit=""):
    values = sorted(values)
    print(f"{label}: {values[0]:.2f} / {statistics.median(values):.2f} / {values[-1]:.2f}{unit}")
for n in ("1", "16"):
    bus = [r for r in rows if r[0] == "bus" and r[1] == n]
    dbus = [r for r in rows if r[0] == "dbus" and r[1] == n]
    total = lambda r: sum(float(x) for x in r[3:9])
    system = lambda r: sum(float(r[i]) for i in (4, 6, 8))
    show(f"bus / D-Bus calls per second, {n} client(s), one CPU", [float(a[2]) / float(b[2]) for a, b in zip(bus, dbus)], "x")
    show(f"CPU per routed get, {n} client(s)", [total(r) for r in bus], " us")
    show(f"  of which system", [system(r) for r in bus], " us")
    show(f"CPU per D-Bus call, {n} client(s)", [total(r) for r in dbus], " us")
    show(f"  of which system", [system(r) for r in dbus], " us")
PY
