#!/bin/bash
# Builds the system-bus router benchmarks in a Release tree and prints the
# numbers: round trips of a small get through the router against a D-Bus
# method call through a private dbus-daemon and against a bare relay, the
# same with idle clients connected to both buses, the router's CPU time per
# call as idle clients grow, and the memory of the router and of a served
# model. SYSBUS_BENCH_SECONDS sets the length of each measurement (3),
# SYSBUS_BENCH_REPS how often the whole series runs (3); the summary gives
# min/median/max of each ratio over the repetitions.
#
# Then, beside the base commit SYSBUS_BASE (34a3589) built from the
# worktree SYSBUS_BASE_TREE (/work/wt/base-34a3589, made with git worktree
# add when missing) in SYSBUS_BASE_BUILD ($SYSBUS_BASE_TREE/build/release),
# each tree's own router and host in turn, BASE_ROUNDS (5) rounds, medians
# and their ratio (this tree / base): a get of a 1 MiB string and a call
# returning 10,000 strings (each tree's own client); a set whose change
# reaches 1, 10 and 100 subscribers (median of 2,000 sets; this tree's
# client and subscribers for both); the router's RSS per idle peer and its
# CPU time per small get with 1,000 and 3,000 idle peers; and JSON parse
# and write of a 20 MB document (each tree's json_bench). BASE_PARTS=""
# leaves it out.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench}
secs=${SYSBUS_BENCH_SECONDS:-3}
reps=${SYSBUS_BENCH_REPS:-3}
. "$src/bench/sysbus_common.sh" sysbus_bench sysbus_bench_floor sysbus_bench_cfloor dmbus_sysbus sysbus_test_server \
  dmbus_plugin dmbus_example json_bench
# Pages of a program just linked are dirty in the page cache until written
# back, and smaps would count them as the process's dirty memory. Once
# written, they are dropped from the cache, so that each program is read
# back by its own page faults as after a boot: how a file came into the
# cache (a copy, the linker) changes how much of it one fault maps.
progs=("$bin/dmbus_sysbus" "$bin/sysbus_bench_floor" "$bin/sysbus_bench_cfloor")
sync "${progs[@]}"
for p in "${progs[@]}"; do dd if="$p" iflag=nocache count=0 status=none; done
"$bin/dmbus_sysbus" -f > "$work/router.log" 2>&1 &
router=$!
pids+=("$router")
wait_for "$DMBUS_SYSTEM"
sleep 0.2
"$bin/sysbus_bench_floor" > "$work/floor.log" &
floor=$!
pids+=("$floor")
wait_for "$work/floor.log"
"$bin/sysbus_bench_cfloor" > "$work/cfloor.log" &
cfloor=$!
pids+=("$cfloor")
wait_for "$work/cfloor.log"
echo "== memory"
"$bin/sysbus_bench" mem-router "$router" 1000 "$floor" "$cfloor"
"$bin/sysbus_bench" mem-model "$bin/sysbus_test_server" 10000

"$bin/sysbus_test_server" --app bench --object Bench --quiet > "$work/server.log" 2>&1 &
pids+=("$!")
wait_for "$work/server.log"
read -r req rep < <("$bin/sysbus_bench" sizes)

dbus=unix:path=$work/dbus.sock
dbus-daemon --session --address="$dbus" --nofork --nopidfile > "$work/dbus.log" 2>&1 &
pids+=("$!")
wait_for "$work/dbus.sock"
"$bin/sysbus_bench" dbus-server "$dbus" > "$work/dbus-server.log" 2>&1 &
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
  for p in "${pids[@]}"; do taskset -a -p -c "$1" "$p" > /dev/null 2>&1 || true; done
}
all=0-$(( $(nproc) - 1 ))
results=$work/results
record() { echo "$*" >> "$results"; }

# Idle clients on both buses, held by two processes until stop_idle.
idle_pids=()
start_idle() {  # count, "dbus" to load the dbus-daemon too
  idle_pids=()
  [ "$1" -gt 0 ] || return 0
  rm -f "$work/idle-bus.log" "$work/idle-dbus.log"
  "$bin/sysbus_bench" idle-bus "$1" > "$work/idle-bus.log" 2>&1 &
  idle_pids+=("$!"); pids+=("$!")
  wait_for "$work/idle-bus.log"
  if [ "${2:-}" = dbus ]; then
    "$bin/sysbus_bench" idle-dbus "$dbus" "$1" > "$work/idle-dbus.log" 2>&1 &
    idle_pids+=("$!"); pids+=("$!")
    wait_for "$work/idle-dbus.log"
  fi
}
stop_idle() {
  stopJobs "${idle_pids[@]}"
  idle_pids=()
  sleep 0.2   # the buses drop the closed connections
}

cpu_ns() { cut -d' ' -f1 "/proc/$1/schedstat"; }

for round in $(seq "$reps"); do
  echo "== repetition $round of $reps (${secs}s each; bus frames: request $req bytes, reply and done $rep bytes)"
  for cpus in 0 "$all"; do
    pin "$cpus"
    for n in 1 16; do
      bus=$(taskset -c "$cpus" "$bin/sysbus_bench" bus "$n" "$secs")
      dbusr=$(taskset -c "$cpus" "$bin/sysbus_bench" dbus "$n" "$secs" "$dbus")
      relay=$(taskset -c "$cpus" "$bin/sysbus_bench" relay "$n" "$secs" "$work/relay.sock" "$req" "$rep")
      record "base cpus=$cpus n=$n $bus $dbusr $relay"
      awk -v n="$n" -v c="$cpus" -v bus="$bus" -v dbus="$dbusr" -v relay="$relay" 'BEGIN {
        printf "%2d client(s), CPUs %-4s: bus %7.0f calls/s | D-Bus %7.0f calls/s (bus %.2fx) | bare relay %7.0f calls/s (bus %.2f of it)\n",
               n, c, bus, dbus, bus / dbus, relay, bus / relay }'
    done
  done
  pin "$all"
  for idle in 0 100 1000; do
    start_idle "$idle" dbus
    for n in 1 16; do
      bus=$("$bin/sysbus_bench" bus "$n" "$secs")
      dbusr=$("$bin/sysbus_bench" dbus "$n" "$secs" "$dbus")
      record "idle=$idle n=$n $bus $dbusr"
      awk -v n="$n" -v i="$idle" -v bus="$bus" -v dbus="$dbusr" 'BEGIN {
        printf "%4d idle clients on each bus, %2d client(s), all CPUs: bus %7.0f calls/s | D-Bus %7.0f calls/s (bus %.2fx)\n",
               i, n, bus, dbus, bus / dbus }'
    done
    stop_idle
  done
  for idle in 0 100 1000 3000; do
    start_idle "$idle"
    before=$(cpu_ns "$router")
    bus=$("$bin/sysbus_bench" bus 1 "$secs")
    after=$(cpu_ns "$router")
    record "cpu idle=$idle $bus $before $after"
    awk -v i="$idle" -v bus="$bus" -v b="$before" -v a="$after" -v s="$secs" 'BEGIN {
      printf "%4d idle bus clients, 1 client, all CPUs: %7.0f calls/s, router CPU %.1f us per call\n",
             i, bus, (a - b) / 1000 / (bus * s) }'
    stop_idle
  done
done

echo "== summary over $reps repetition(s): min / median / max"
python3 - "$results" "$secs" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
secs = float(sys.argv[2])
def show(label, values):
    values = sorted(values)
    print(f"{label}: {values[0]:.2f} / {statistics.median(values):.2f} / {values[-1]:.2f}")
for cpus in sorted({r[1] for r in rows if r[0] == "base"}):
    pinned = "pinned to CPU 0" if cpus == "cpus=0" else "all CPUs"
    for n in ("n=1", "n=16"):
        sel = [r for r in rows if r[0] == "base" and r[1] == cpus and r[2] == n]
        if not sel:
            continue
        c = n[2:]
        show(f"bus / D-Bus, {c} client(s), {pinned}", [float(r[3]) / float(r[4]) for r in sel])
        show(f"bus / bare relay, {c} client(s), {pinned}", [float(r[3]) / float(r[5]) for r in sel])
idle = [r for r in rows if r[0].startswith("idle=")]
for n in ("n=1", "n=16"):
    base = {i: float(r[2]) for i, r in enumerate(r for r in idle if r[0] == "idle=0" and r[1] == n)}
    for level in ("100", "1000"):
        sel = [r for r in idle if r[0] == f"idle={level}" and r[1] == n]
        if not sel:
            continue
        c = n[2:]
        show(f"bus / D-Bus with {level} idle clients each, {c} client(s), all CPUs",
             [float(r[2]) / float(r[3]) for r in sel])
        show(f"bus with {level} idle / bus with none, {c} client(s), all CPUs",
             [float(r[2]) / base[i] for i, r in enumerate(sel) if i in base])
cpu = [r for r in rows if r[0] == "cpu"]
per = {}
for r in cpu:
    per.setdefault(r[1], []).append((float(r[4]) - float(r[3])) / 1000 / (float(r[2]) * secs))
for level in sorted(per, key=lambda k: int(k.split("=")[1])):
    show(f"router CPU us per call, {level.split('=')[1]} idle clients, 1 client", per[level])
if "idle=0" in per and "idle=3000" in per:
    show("router CPU per call, 3000 idle / none", [b / a for a, b in zip(per["idle=0"], per["idle=3000"])])
PY

[ -n "${BASE_PARTS-x}" ] || exit 0
baseRev=${SYSBUS_BASE:-34a3589}
baseTree=${SYSBUS_BASE_TREE:-/work/wt/base-34a3589}
baseBuild=${SYSBUS_BASE_BUILD:-$baseTree/build/release}
brounds=${BASE_ROUNDS:-5}
[ -d "$baseTree" ] || git -C "$src" worktree add --detach "$baseTree" "$baseRev" > /dev/null
cmake -S "$baseTree" -B "$baseBuild" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON -DGW_BUILD_TESTS=OFF \
  > /dev/null
cmake --build "$baseBuild" --target dmbus_sysbus sysbus_test_server sysbus_bench dmbus_plugin dmbus_example json_bench > /dev/null
declare -A tbin=([this]=$bin [base]=$baseBuild/bin)
stats=$work/base-stats
pin "$all"
stopAll() { stopJobs "$@"; }
waitReady() {  # a file with a line READY
  for _ in $(seq 1200); do grep -qs READY "$1" && return 0; sleep 0.05; done
  echo "timed out waiting for $1" >&2
  exit 1
}
# TREE's router on a socket of its own; sets $brouter and DMBUS_SYSTEM.
startRouter() {
  export DMBUS_SYSTEM=$work/$1.sock
  rm -f "$DMBUS_SYSTEM"
  "${tbin[$1]}/dmbus_sysbus" -f > "$work/$1.router.log" 2>&1 &
  brouter=$!
  pids+=("$brouter")
  wait_for "$DMBUS_SYSTEM"
}
# TREE's test host with ARGS...; sets $bhost.
startHost() {
  local tree=$1
  shift
  rm -f "$work/$tree.host.log"
  "${tbin[$tree]}/sysbus_test_server" "$@" --quiet > "$work/$tree.host.log" 2>&1 &
  bhost=$!
  pids+=("$bhost")
  waitReady "$work/$tree.host.log"
}
echo "== beside $baseRev ($baseBuild), $brounds round(s); load average now $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$brounds"); do
  for tree in this base; do
    startRouter "$tree"
    startHost "$tree" --app large --large 1048576 --list 10000
    text=$("${tbin[$tree]}/sysbus_bench" bus-text 1 "$secs" 1048576)
    list=$("${tbin[$tree]}/sysbus_bench" bus-list 1 "$secs" 10000)
    echo "$tree text $text" >> "$stats"
    echo "$tree list $list" >> "$stats"
    stopAll "$bhost" "$brouter"

    startRouter "$tree"
    "${tbin[$tree]}/dmbus_plugin" -f -n example -c "$src/examples/example.odl" > "$work/$tree.example.log" 2>&1 &
    bhost=$!
    pids+=("$bhost")
    "$bin/sysbus_bench" served-after Example 30 > /dev/null
    for n in 1 10 100; do
      rm -f "$work/hold-subs.out"
      "$bin/sysbus_bench" hold-subs Example.Counter.1 "$n" > "$work/hold-subs.out" 2>&1 &
      holder=$!
      pids+=("$holder")
      waitReady "$work/hold-subs.out"
      us=$("$bin/sysbus_bench" set-latency Example.Counter.1 Step 2000 | cut -d' ' -f1)
      echo "$tree subs$n $us" >> "$stats"
      stopAll "$holder"
    done
    stopAll "$bhost" "$brouter"

    for n in 1000 3000; do
      startRouter "$tree"
      per=$("$bin/sysbus_bench" mem-router "$brouter" "$n" | sed -n 's/.*(\([0-9.]*\) KiB per client).*/\1/p')
      echo "$tree rss$n $per" >> "$stats"
      stopAll "$brouter"
      startRouter "$tree"
      startHost "$tree" --app bench --object Bench
      "$bin/sysbus_bench" idle-bus "$n" > "$work/idle.log" 2>&1 &
      idler=$!
      pids+=("$idler")
      wait_for "$work/idle.log"
      before=$(cpu_ns "$brouter")
      calls=$("${tbin[$tree]}/sysbus_bench" bus 1 "$secs")
      after=$(cpu_ns "$brouter")
      awk -v t="$tree" -v n="$n" -v c="$calls" -v b="$before" -v a="$after" -v s="$secs" \
        'BEGIN { printf "%s cpu%s %.3f\n", t, n, (a - b) / 1000 / (c * s) }' >> "$stats"
      stopAll "$idler" "$bhost" "$brouter"
      rm -f "$work/idle.log"
    done

    "${tbin[$tree]}/json_bench" --benchmark_filter='BM_Jsonvp(Parse|Write)/' --benchmark_out="$work/json.out" \
      --benchmark_out_format=json > /dev/null 2>&1
    python3 - "$work/json.out" "$tree" >> "$stats" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    name = b["name"].split("/")[0]
    if name in ("BM_JsonvpParse", "BM_JsonvpWrite"):
        print(sys.argv[2], "jsonparse" if name.endswith("Parse") else "jsonwrite", b["real_time"])
PY
  done
  echo "round $round of $brounds done"
done
python3 - "$stats" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if len(line.split()) == 3]
val = {}
for tree, what, v in rows:
    val.setdefault((tree, what), []).append(float(v))
labels = [
    ("text", "get of a 1 MiB string, calls/s", True),
    ("list", "call returning 10,000 strings, calls/s", True),
    ("subs1", "set reaching 1 subscriber, median us", False),
    ("subs10", "set reaching 10 subscribers, median us", False),
    ("subs100", "set reaching 100 subscribers, median us", False),
    ("rss1000", "router RSS per idle peer at 1,000 peers, KiB", False),
    ("rss3000", "router RSS per idle peer at 3,000 peers, KiB", False),
    ("cpu1000", "router CPU per small get with 1,000 idle peers, us", False),
    ("cpu3000", "router CPU per small get with 3,000 idle peers, us", False),
    ("jsonparse", "JSON parse of 20 MB, ms", False),
    ("jsonwrite", "JSON write of 20 MB, ms", False),
]
print("== beside the base: medians (this tree / base; higher is better for calls/s, lower for the rest)")
for key, label, more in labels:
    a, b = val.get(("this", key)), val.get(("base", key))
    if not a or not b:
        print(f"{label}: not measured")
        continue
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{label}: this {ma:.2f}, base {mb:.2f}, ratio {ma / mb:.2f}")
PY
