#!/bin/bash
# Attacks on the router by one user, and what the others see meanwhile.
# ATTACK_PARTS picks the parts (all by default: "dbus users memory flood base subs fanout fanshape frames listen
# bridgeflood behalf hosttcp nonreader").
#
# dbus: a client that pipelines whole-tree gets and never reads, against a host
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
#
# The other parts run this tree's router and host beside those of the base
# commit SYSBUS_BASE (e7fbe9f), built in the worktree SYSBUS_BASE_TREE
# (/work/wt/base-e7fbe9f, made with git worktree add when missing), in
# USERS_ROUNDS (2) interleaved rounds, the clients being this tree's driver
# (the base's own for "base"):
# users: the K table. K connections of uid 65534 at once, each pipelining
#   32 whole-tree gets of a host whose tree answers with about 866 KB
#   (USERS_INSTANCES, 8600 instances), never reading, for USERS_SECONDS (14);
#   meanwhile root's small get of the same host every 5 ms and an honest
#   whole-tree get every 5 ms, each given up after 10 s: calls, timed out,
#   p99, worst.
# memory: the router's peak RSS with 100 subscribers that never read while
#   root sets a value 10,000 times a second for 15 s, and with 90
#   connections of uid 65534 each holding an unread whole-tree answer; the
#   buffer budget is the default 64 MiB.
# flood: uid 65534 sets a value as fast as it is answered for 15 s while
#   root's subscriber reads 50 KB a second; then root sets "FINAL": whether
#   the subscriber stayed and saw it.
# base: a small routed get (1 and 16 clients) with no and with 1,000 idle
#   peers, each tree's own router, host and client: BASE_PAIRS (30) pairs of
#   BASE_SECONDS (1) runs, medians and their ratio; and the router's
#   instructions per get (callgrind, first round).
#
# subs: this tree alone, with the example plug-in's host, SUBS_ROUNDS (5)
# rounds, medians (pinned as the base part is):
#   uid 65534 at its subscription bound (512, one more refused) on
#   Example.Counter.1 over 4 connections it never reads, calling increment
#   32 at a time for SUBS_SECONDS (10): root's and uid 1's small get of
#   Example every 5 ms (p99, worst), the router's peak RSS beside its budget
#   + 16 MiB and the host's beside its idle RSS + 64 MiB;
#   a root set of Example.Counter.1.Step (2000 in a row, median round trip)
#   with 100,000 root subscriptions of Example.Counter.2 beside none;
#   a root set before uid 65534's attack and 60 s (SUBS_AFTER) after it left;
#   a host holding 100,000 subscriptions: served again after a router
#   restart (from the new router's start), and its exit after SIGTERM;
#   the router's RSS per idle peer at 1,000 and 3,000 peers;
#   the router's instructions per small routed get for root and for uid
#   65534 (callgrind).
#
# fanout (bench/sysbus_attack_fanout.sh): 60 uids at their bound of 512
# subscriptions of Example.Counter.1 while uid 65534 calls increment as fast
# as its share allows, this tree beside 65aaf89: root's small get p99, root's
# set -> own notification p50/p99, every subscriber's last value, the host's
# RSS idle/peak/after, and the router's CPU per notification delivered, also
# with one uid holding the same subscriptions.
#
# fanshape (bench/sysbus_attack_fanshape.sh): 60 uids at their bound of 512
# subscriptions of the whole of Example.Counter while root adds 300 counters
# as fast as it can, then sets three parameters of each per request, this
# tree alone: root's small get p99, root's set -> own notification p99, the
# most notifications one pass of the fan-out sent, and the subscribers that
# end with the tree root ends with.
#
# frames (bench/sysbus_attack_frames.sh): uid 65534's 256 connections each
# holding 300,000 bytes of a frame it never finishes, opened again when
# closed, this tree beside 65aaf89: root's connection with 3,000
# subscriptions and uid 60001's whole-tree readers (never closed), root's
# small get p50/p99 (and before the flood), the router's peak RSS.
#
# listen (bench/sysbus_attack_listen.sh): uid 65534 holds 1,100 connections
# at a plug-in host's TCP socket, opening each again when closed, while the
# router restarts, this tree beside 65aaf89, under a unit's limits of open
# files: the time until the host is served again.
#
# bridgeflood (bench/sysbus_attack_bridge.sh): uid 65534 sends the D-Bus
# bridge no-reply sets of a 4 MB string and batches of 2,000 no-reply gets,
# this tree beside 9ed6b08: root's D-Bus Get through the bridge (rate beside
# its rate without the flood, p50/p99), a plain D-Bus service on the same
# dbus-daemon alike, the router's peak RSS and its refusals of requests made
# for that user, the bridge's peak RSS and its RSS 2 s after the flood; and
# what root keeps of its calls of a service that drops every message, flooded
# alike on a dbus-daemon of its own (the dbus-daemon's own part).
#
# behalf (bench/sysbus_attack_behalf.sh): 30 uids x 2 gets padded to
# 1,000,000 bytes under way toward the example host beside uid 60001's 15
# subscriptions of 100 KB (whether it was closed, root's small get p99), then
# 150 uids each holding 90 % of budget / 150 in subscriptions started
# together (how many closed), this tree beside 9ed6b08; the router's peak RSS
# beside its budget.
#
# hosttcp (bench/sysbus_attack_hosttcp.sh): uid 65534 holds 64 connections
# from each of 127.0.0.1-21 at a plug-in host's TCP socket on 127.0.0.1,
# opening each again when closed, this tree beside 9ed6b08: how many of 20
# connections from 127.0.0.1 root and uid 60001 get served,
# "hosttcp: root N/20, uid 60001 N/20".
#
# nonreader (bench/sysbus_attack_nonreader.sh): uid 65534 makes 300 D-Bus
# Gets of a 500 KB value through the bridge and never reads the answers,
# this tree beside 9ed6b08: root's D-Bus Get rate beside its rate without
# it, the bridge's and the dbus-daemon's peak RSS, with the dbus-daemon's
# defaults and with docs/deploy.md's settings.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench}
parts=" ${ATTACK_PARTS:-dbus users memory flood base subs fanout fanshape frames listen bridgeflood behalf hosttcp nonreader} "
has() { [[ "$parts" == *" $1 "* ]]; }
# The tree REV in the worktree TREE (made when missing), TARGETS built in
# TREE/build/release: the tree a part compares this one with.
baseTreeBuilt() {
  local tree=$1 rev=$2
  shift 2
  [ -d "$tree" ] || git -C "$src" worktree add --detach "$tree" "$rev" > /dev/null
  cmake -S "$tree" -B "$tree/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON \
    -DGW_BUILD_TESTS=OFF > /dev/null
  cmake --build "$tree/build/release" --target "$@" > /dev/null
}
baseRev=${SYSBUS_BASE:-e7fbe9f}
baseTree=${SYSBUS_BASE_TREE:-/work/wt/base-e7fbe9f}
# The base tree, built beside: its router, host and driver.
if has users || has memory || has flood || has base; then
  baseTreeBuilt "$baseTree" "$baseRev" dmbus_sysbus sysbus_test_server sysbus_bench
fi
targets=(sysbus_bench dmbus_sysbus sysbus_test_server)
! has subs || targets+=(dmbus_plugin dmbus_example)
! has fanout || targets+=(dmbus_plugin dmbus_example)
! has fanshape || targets+=(dmbus_plugin dmbus_example)
! has bridgeflood || targets+=(dmbus_sysbus dmbus_plugin dmbus_bridge bridge_testplugin bridge_dbus_flood bridge_bench)
! has behalf || targets+=(dmbus_plugin dmbus_example)
! has hosttcp || targets+=(dmbus_plugin dmbus_example)
! has nonreader || targets+=(dmbus_sysbus dmbus_plugin dmbus_bridge bridge_testplugin bridge_dbus_flood)
. "$src/bench/sysbus_common.sh" "${targets[@]}"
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

if has dbus; then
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
  stopJobs "$router" "$host" "$daemon"
fi

# ---- this tree beside the base ----
declare -A tbin=([after]=$bin [before]=$baseTree/build/release/bin)
urounds=${USERS_ROUNDS:-2}
usecs=${USERS_SECONDS:-14}
instances=${USERS_INSTANCES:-8600}
stats=$work/stats
hwmKiB() { awk '/VmHWM/ { print $2 }' "/proc/$1/status"; }
resetPeak() { echo 5 > "/proc/$1/clear_refs"; }
# CPUs the base part gives the router and the host (none elsewhere).
pinRouter=() pinHost=()
# Starts the router of BIN as NAME on its own socket (extra options after)
# and sets $router; DMBUS_SYSTEM names it.
startRouterOf() {
  local dir=$1 name=$2; shift 2
  export DMBUS_SYSTEM=$work/$name.sock
  rm -f "$DMBUS_SYSTEM"
  "${pinRouter[@]}" "$dir/dmbus_sysbus" -f "$@" > "$work/$name.router.log" 2>&1 &
  router=$!
  pids+=("$router")
  wait_for "$DMBUS_SYSTEM"
  chmod 666 "$DMBUS_SYSTEM"
}
# TREE's router (as above).
startRouter() {
  local tree=$1; shift
  startRouterOf "${tbin[$tree]}" "$tree" "$@"
}
# The example plug-in's host of DIR as NAME, once it serves Example; sets
# $host.
startExampleHost() {
  local dir=$1 name=$2
  "${pinHost[@]}" "$dir/dmbus_plugin" -f -n example -c "$src/examples/example.odl" > "$work/$name.host.log" 2>&1 &
  host=$!
  pids+=("$host")
  "$bin/sysbus_bench" served-after Example 30 > /dev/null
}
# TREE's host serving APP OBJECT [INSTANCES]; sets $host.
startHost() {
  local tree=$1 app=$2 object=$3 n=${4:-0}
  rm -f "$work/$app.host.log"
  "${pinHost[@]}" "${tbin[$tree]}/sysbus_test_server" --app "$app" --object "$object" --instances "$n" --quiet \
    > "$work/$app.host.log" 2>&1 &
  host=$!
  pids+=("$host")
  wait_for "$work/$app.host.log"
}
stopAll() { stopJobs "$@"; }
# TREE's router under callgrind on its own socket; sets $router.
startCallgrindRouter() {
  export DMBUS_SYSTEM=$work/$1.sock
  rm -f "$DMBUS_SYSTEM"
  valgrind --tool=callgrind --dump-instr=no --callgrind-out-file="$work/cg.%p" \
    "${tbin[$1]}/dmbus_sysbus" -f > "$work/$1.router.log" 2>&1 &
  router=$!
  pids+=("$router")
  WAIT_TICKS=1200 wait_for "$DMBUS_SYSTEM"
  chmod 666 "$DMBUS_SYSTEM"
}
# The router's user-space instructions per routed get of `COMMAND... bus 1 3`,
# counted over the calls only.
instrPerGet() {
  rm -f "$work"/cg.*.[0-9]*
  callgrind_control -z "$router" > /dev/null 2>&1
  local rate ir
  rate=$("$@" bus 1 3)
  callgrind_control -d "$router" > /dev/null 2>&1
  ir=$(cat "$work"/cg.*.[0-9]* | awk '/^totals:/ { t = $2 } END { print t }')
  awk -v ir="$ir" -v r="$rate" 'BEGIN { printf "%.0f", ir / (r * 3) }'
}
waitReady() {  # a file whose first line is READY...
  for _ in $(seq 1200); do grep -qs READY "$1" && return 0; sleep 0.05; done
  echo "timed out waiting for $1" >&2
  exit 1
}
echo "== load average at the start of the comparison: $(cut -d' ' -f1-3 /proc/loadavg)"

for round in $(seq "$urounds"); do
  for tree in ${USERS_TREES:-after before}; do
    if has users; then
      startRouter "$tree"
      startHost "$tree" big Big "$instances"
      "$bin/sysbus_bench" probe Big 0xFFFFFFFF 1 1000 10000 > /dev/null   # the tree is served
      for k in 1 10 50 200; do
        rm -f "$work/attack.out"
        "${other[@]}" "$bin/sysbus_bench" attack-k Big "$k" 32 "$usecs" > "$work/attack.out" &
        attacker=$!
        waitReady "$work/attack.out"
        "$bin/sysbus_bench" probe Big 0 "$usecs" 5 10000 > "$work/small.out" &
        small=$!
        "$bin/sysbus_bench" probe Big 0xFFFFFFFF "$usecs" 5 10000 > "$work/tree.out" || true
        wait "$small" "$attacker" || true
        read -r _ conns < <(head -1 "$work/attack.out")
        read -r sn st s50 s99 smax < "$work/small.out"
        read -r tn tt t50 t99 tmax < "$work/tree.out"
        echo "users $tree $k $conns $sn $st $s99 $smax $tn $tt $t99 $tmax" >> "$stats"
        printf '%-6s K=%-3s (%s connected): small get %s calls, %s timed out, p99 %s ms, worst %s ms; whole tree %s calls, %s timed out, p99 %s ms, worst %s ms\n' \
          "$tree" "$k" "$conns" "$sn" "$st" "$s99" "$smax" "$tn" "$tt" "$t99" "$tmax"
        sleep 1   # the router drops the closed connections
      done
      stopAll "$host" "$router"
    fi
    if has memory; then
      startRouter "$tree"
      startHost "$tree" flood Flood
      rm -f "$work/subs.out"
      "$bin/sysbus_bench" subscribers Flood 100 25 > "$work/subs.out" &
      subs=$!
      waitReady "$work/subs.out"
      resetPeak "$router"
      read -r nsets rate < <("$bin/sysbus_bench" sets Flood P1 10000 15)
      peakSubs=$(hwmKiB "$router")
      wait "$subs"
      stopAll "$host"
      startHost "$tree" big Big "$instances"
      rm -f "$work/hold.out"
      resetPeak "$router"
      "${other[@]}" "$bin/sysbus_bench" attack-k Big 90 1 10 > "$work/hold.out" &
      holders=$!
      waitReady "$work/hold.out"
      wait "$holders"
      peakHold=$(hwmKiB "$router")
      echo "memory $tree $peakSubs $peakHold $rate" >> "$stats"
      printf '%-6s router peak RSS: 100 non-reading subscribers under %s sets/s: %s KiB; 90 holders of an unread 866 KB answer: %s KiB (budget + 16 MiB: %s KiB)\n' \
        "$tree" "$rate" "$peakSubs" "$peakHold" $(( (64 + 16) * 1024 ))
      stopAll "$host" "$router"
    fi
    if has flood; then
      startRouter "$tree"
      startHost "$tree" flood Flood
      rm -f "$work/slow.out"
      "$bin/sysbus_bench" slow-subscriber Flood 50000 90 FINAL > "$work/slow.out" &
      slow=$!
      waitReady "$work/slow.out"
      read -r nsets rate < <("${other[@]}" "$bin/sysbus_bench" sets Flood P1 0 15)
      "$bin/sysbus_bench" sets Flood P1 0 0 FINAL > /dev/null
      wait "$slow"
      read -r stayed seen taken notes merged < <(tail -1 "$work/slow.out")
      echo "flood $tree $rate $stayed $seen $notes $merged" >> "$stats"
      printf '%-6s flood of %s sets/s by uid 65534: a 50 KB/s subscriber %s, %s the final value (%s notifications, %s merged, %s bytes taken)\n' \
        "$tree" "$rate" "$([ "$stayed" = 1 ] && echo stayed || echo was closed)" \
        "$([ "$seen" = 1 ] && echo saw || echo did not see)" "$notes" "$merged" "$taken"
      stopAll "$host" "$router"
    fi
    if has base; then
      # The router's user-space instructions per routed get (callgrind,
      # counted over the calls only), which the load does not change.
      if [ "$round" = 1 ] && command -v valgrind > /dev/null; then
        for idle in 0 1000; do
          startCallgrindRouter "$tree"
          startHost "$tree" bench Bench
          "${tbin[$tree]}/sysbus_bench" bus 1 1 > /dev/null   # served, and the router warm
          idlePid=
          if [ "$idle" -gt 0 ]; then
            rm -f "$work/idle.out"
            "${tbin[$tree]}/sysbus_bench" idle-bus "$idle" > "$work/idle.out" 2>&1 &
            idlePid=$!
            pids+=("$idlePid")
            waitReady "$work/idle.out"
          fi
          per=$(instrPerGet "${tbin[$tree]}/sysbus_bench")
          echo "instr $tree $idle $per" >> "$stats"
          printf '%-6s router instructions per routed get, %4s idle peers: %s\n' "$tree" "$idle" "$per"
          [ -z "$idlePid" ] || stopAll "$idlePid"
          stopAll "$host" "$router"
        done
      fi
    fi
  done
done

# base: the timed small get. Both trees' stacks run at once, each on its
# own socket, and short runs alternate between them (the order flipped every
# pair), so that a slower spell of this shared machine falls on both alike.
# With four CPUs or more, the router, the host and the clients each keep
# their own (the idle peers share the clients').
pinAll() {
  local cpus=() range
  for range in $(tr ',' ' ' < <(awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status)); do
    cpus+=($(seq "${range%-*}" "${range#*-}"))
  done
  pinClients=()
  if [ "${#cpus[@]}" -ge 4 ]; then
    pinRouter=(taskset -c "${cpus[0]}")
    pinHost=(taskset -c "${cpus[1]}")
    pinClients=(taskset -c "$(IFS=,; echo "${cpus[*]:2}")")
  fi
}
if has base; then
  pinAll
  pairs=${BASE_PAIRS:-30}
  baseSecs=${BASE_SECONDS:-1}
  for idle in 0 1000; do
    stack=()
    for tree in after before; do
      startRouter "$tree"
      startHost "$tree" "bench-$tree" Bench
      stack+=("$router" "$host")
      "${tbin[$tree]}/sysbus_bench" bus 1 0.2 > /dev/null   # served, and warm
      if [ "$idle" -gt 0 ]; then
        "${pinClients[@]}" "${tbin[$tree]}/sysbus_bench" idle-bus "$idle" > "$work/base-$tree.idle" 2>&1 &
        stack+=($!)
        pids+=($!)
        waitReady "$work/base-$tree.idle"
      fi
    done
    for n in 1 16; do
      for pair in $(seq "$pairs"); do
        order="after before"
        [ $((pair % 2)) = 1 ] || order="before after"
        for tree in $order; do
          r=$(DMBUS_SYSTEM=$work/$tree.sock "${pinClients[@]}" "${tbin[$tree]}/sysbus_bench" bus "$n" "$baseSecs")
          echo "base $tree $idle $n $r $pair" >> "$stats"
        done
      done
      printf 'small routed get, %4s idle peers, %2s client(s), %s pairs of %s s runs done\n' "$idle" "$n" "$pairs" "$baseSecs"
    done
    stopAll "${stack[@]}"
  done
fi

# subs: this tree alone (see the head of the script).
if has subs; then
  pinAll
  srounds=${SUBS_ROUNDS:-5}
  ssecs=${SUBS_SECONDS:-10}
  safter=${SUBS_AFTER:-60}
  odl=$src/examples/example.odl
  asUser() { local u=$1; shift; if [ "$(id -u)" = 0 ]; then setpriv --reuid="$u" --regid="$u" --clear-groups "$@"; else "$@"; fi; }
  rssOf() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }
  # The example host on the current router; sets $host once it is served.
  startExample() {
    "${pinHost[@]}" "$bin/dmbus_plugin" -f -n example -c "$odl" > "$work/example.log" 2>&1 &
    host=$!
    pids+=("$host")
    "$bin/sysbus_bench" served-after Example 30 > /dev/null
  }
  setMedian() { "${pinClients[@]}" "$bin/sysbus_bench" set-latency Example.Counter.1 Step "${1:-2000}" | cut -d' ' -f1; }
  # Holds n root subscriptions of path in the background until READY; sets $holder.
  holdSubs() {
    rm -f "$work/hold-subs.out"
    "${pinClients[@]}" "$bin/sysbus_bench" hold-subs "$1" "$2" > "$work/hold-subs.out" 2>&1 &
    holder=$!
    pids+=("$holder")
    waitReady "$work/hold-subs.out"
  }
  for round in $(seq "$srounds"); do
    # At the bound, calling increment.
    startRouter after
    startExample
    hostIdle=$(rssOf "$host")
    resetPeak "$router"
    resetPeak "$host"
    rm -f "$work/sub-attack.out"
    asUser 65534 "${pinClients[@]}" "$bin/sysbus_bench" sub-attack Example.Counter.1 increment 513 4 "$ssecs" \
      > "$work/sub-attack.out" &
    attacker=$!
    waitReady "$work/sub-attack.out"
    "${pinClients[@]}" "$bin/sysbus_bench" probe Example 0 "$ssecs" 5 10000 > "$work/root.out" &
    rootProbe=$!
    asUser 1 "${pinClients[@]}" "$bin/sysbus_bench" probe Example 0 "$ssecs" 5 10000 > "$work/other.out" || true
    wait "$rootProbe" "$attacker" || true
    read -r _ _ refused < <(head -1 "$work/sub-attack.out")
    read -r calls rate < <(tail -1 "$work/sub-attack.out")
    read -r rn rt r50 r99 rmax < "$work/root.out"
    read -r on ot o50 o99 omax < "$work/other.out"
    echo "bound $round $refused $rate $rn $rt $r99 $rmax $on $ot $o99 $omax $(hwmKiB "$router") $hostIdle $(hwmKiB "$host")" >> "$stats"
    printf 'at the bound (%s refused), %s increments/s: root get p99 %s worst %s ms; uid 1 get p99 %s worst %s ms; router peak %s KiB; host idle %s KiB, peak %s KiB\n' \
      "$refused" "$rate" "$r99" "$rmax" "$o99" "$omax" "$(hwmKiB "$router")" "$hostIdle" "$(hwmKiB "$host")"

    # A set with 100,000 subscriptions of other parameters, and with none.
    none=$(setMedian)
    holdSubs Example.Counter.2 100000
    with=$(setMedian)
    stopAll "$holder"
    echo "others $round $none $with" >> "$stats"
    printf 'root set: %s us with no subscription, %s us with 100,000 of other parameters\n' "$none" "$with"

    # Before an attack at the bound, and SUBS_AFTER seconds after it left.
    before=$(setMedian)
    asUser 65534 "$bin/sysbus_bench" sub-attack Example.Counter.1 increment 512 4 "$ssecs" > /dev/null
    sleep "$safter"
    after=$(setMedian)
    echo "left $round $before $after" >> "$stats"
    printf 'root set: %s us before the subscriber came, %s us %s s after it left\n' "$before" "$after" "$safter"

    # A host with 100,000 subscriptions: the router restarts, then the host stops.
    holdSubs Example.Counter.1 100000
    stopAll "$router"
    wait "$holder" 2> /dev/null || true
    export DMBUS_SYSTEM=$work/after.sock
    rm -f "$DMBUS_SYSTEM"
    "${pinRouter[@]}" "$bin/dmbus_sysbus" -f > "$work/after.router.log" 2>&1 &
    router=$!
    pids+=("$router")
    back=$("$bin/sysbus_bench" served-after Example 30)
    holdSubs Example.Counter.1 100000
    t0=$EPOCHREALTIME
    kill "$host"
    wait "$host" 2> /dev/null || true
    t1=$EPOCHREALTIME
    exitMs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')
    stopAll "$holder" "$router"
    echo "restart $round $back $exitMs" >> "$stats"
    printf 'host with 100,000 subscriptions: served %s ms after the router restarted; exited %s ms after SIGTERM\n' "$back" "$exitMs"
  done
  # Memory per idle peer, and instructions per get for root and uid 65534.
  for n in 1000 3000; do
    startRouter after
    per=$("$bin/sysbus_bench" mem-router "$router" "$n" | sed -n 's/.*(\([0-9.]*\) KiB per client).*/\1/p')
    echo "idle $n $per" >> "$stats"
    printf 'router RSS per idle peer at %s peers: %s KiB\n' "$n" "$per"
    stopAll "$router"
  done
  if command -v valgrind > /dev/null; then
    startCallgrindRouter after
    startHost after bench Bench
    for who in 0 65534; do
      asUser "$who" "$bin/sysbus_bench" bus 1 1 > /dev/null   # warm
      per=$(instrPerGet asUser "$who" "$bin/sysbus_bench")
      echo "uidinstr $who $per" >> "$stats"
      printf 'router instructions per small routed get of uid %s: %s\n' "$who" "$per"
    done
    stopAll "$host" "$router"
  fi
fi

# fanout: its own file, its own summary.
! has fanout || . "$src/bench/sysbus_attack_fanout.sh"
# fanshape: its own file, its own summary.
! has fanshape || . "$src/bench/sysbus_attack_fanshape.sh"
# frames: likewise.
! has frames || . "$src/bench/sysbus_attack_frames.sh"
# listen: likewise.
! has listen || . "$src/bench/sysbus_attack_listen.sh"
# bridgeflood: likewise.
! has bridgeflood || . "$src/bench/sysbus_attack_bridge.sh"
# behalf: likewise.
! has behalf || . "$src/bench/sysbus_attack_behalf.sh"
# hosttcp: likewise.
! has hosttcp || . "$src/bench/sysbus_attack_hosttcp.sh"
# nonreader (bench/sysbus_attack_nonreader.sh): a D-Bus caller of the bridge
# that never reads its answers, and root's D-Bus Get rate meanwhile.
! has nonreader || . "$src/bench/sysbus_attack_nonreader.sh"

[ -s "$stats" ] || exit 0
echo "== this tree (after) beside $baseRev (before), medians over $urounds round(s); load now $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$stats" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
num = lambda x: float("inf") if x == "-" else float(x)  # "-": nothing answered
med = lambda v: statistics.median(num(x) for x in v) if v else float("nan")
for k in ("1", "10", "50", "200"):
    for tree in ("after", "before"):
        sel = [r for r in rows if r[0] == "users" and r[1] == tree and r[2] == k]
        if sel:
            print(f"K={k:>3} {tree:6}: small get {med([r[4] for r in sel]):.0f} calls, "
                  f"{sum(int(r[5]) for r in sel)} timed out, p99 {med([r[6] for r in sel]):.1f} ms, "
                  f"worst {max(num(r[7]) for r in sel):.1f} ms; whole tree worst {max(num(r[11]) for r in sel):.1f} ms, "
                  f"{sum(int(r[9]) for r in sel)} timed out")
for tree in ("after", "before"):
    sel = [r for r in rows if r[0] == "memory" and r[1] == tree]
    if sel:
        print(f"memory {tree:6}: peak RSS with 100 non-reading subscribers {max(int(r[2]) for r in sel) / 1024:.1f} MiB, "
              f"with 90 holders {max(int(r[3]) for r in sel) / 1024:.1f} MiB (target at most 80 MiB)")
for tree in ("after", "before"):
    sel = [r for r in rows if r[0] == "flood" and r[1] == tree]
    if sel:
        print(f"flood  {tree:6}: {med([r[2] for r in sel]):.0f} sets/s; subscriber stayed in "
              f"{sum(int(r[3]) for r in sel)} of {len(sel)}, saw the final value in {sum(int(r[4]) for r in sel)} of {len(sel)}")
for idle in ("0", "1000"):
    a = [float(r[3]) for r in rows if r[0] == "instr" and r[1] == "after" and r[2] == idle]
    b = [float(r[3]) for r in rows if r[0] == "instr" and r[1] == "before" and r[2] == idle]
    if a and b:
        print(f"router instructions per routed get, {idle:>4} idle: after {med(a):.0f} / before {med(b):.0f} "
              f"= {med(a) / med(b):.3f} (target at most 1.03)")
def row(kind):
    return [r for r in rows if r[0] == kind]
bound = row("bound")
if bound:
    print(f"at the subscription bound ({bound[0][2]} refused past it), {med([r[3] for r in bound]):.0f} increments/s: "
          f"root get p99 {med([r[6] for r in bound]):.2f} ms, worst {max(num(r[7]) for r in bound):.2f} ms; "
          f"uid 1 get p99 {med([r[10] for r in bound]):.2f} ms, worst {max(num(r[11]) for r in bound):.2f} ms "
          f"(targets 10 and 100 ms)")
    print(f"  router peak RSS {max(int(r[12]) for r in bound) / 1024:.1f} MiB (target at most 80 MiB); host peak "
          f"{max(int(r[14]) - int(r[13]) for r in bound) / 1024:.1f} MiB above its idle RSS (target at most 64 MiB)")
for kind, what in (("others", "with 100,000 subscriptions of other parameters / with none"),
                   ("left", "60 s after the subscriber left / before it came")):
    sel = row(kind)
    if sel:
        print(f"root set {what}: {med([r[3] for r in sel]):.1f} / {med([r[2] for r in sel]):.1f} us = "
              f"{med([r[3] for r in sel]) / med([r[2] for r in sel]):.3f} (target at most 1.2)")
sel = row("restart")
if sel:
    print(f"host with 100,000 subscriptions: served {med([r[2] for r in sel]):.1f} ms after a router restart "
          f"(worst {max(num(r[2]) for r in sel):.1f}), exited {med([r[3] for r in sel]):.1f} ms after SIGTERM "
          f"(worst {max(num(r[3]) for r in sel):.1f}; targets 1000 ms)")
for r in row("idle"):
    print(f"router RSS per idle peer at {r[1]} peers: {r[2]} KiB (target at most 1 KiB)")
u = {r[1]: float(r[2]) for r in row("uidinstr")}
if "0" in u and "65534" in u:
    print(f"router instructions per small routed get: uid 65534 {u['65534']:.0f} / root {u['0']:.0f} = "
          f"{u['65534'] / u['0']:.3f} (target at most 1.03)")
for idle in ("0", "1000"):
    for n in ("1", "16"):
        sel = [r for r in rows if r[0] == "base" and r[2] == idle and r[3] == n]
        a = {r[5]: float(r[4]) for r in sel if r[1] == "after"}
        b = {r[5]: float(r[4]) for r in sel if r[1] == "before"}
        if a and b:
            pair = [a[k] / b[k] for k in a if k in b and b[k] > 0]
            print(f"small get, {idle:>4} idle, {n:>2} client(s): after {med(a.values()):.0f} / before "
                  f"{med(b.values()):.0f} calls/s = {med(a.values()) / med(b.values()):.3f} "
                  f"(target at least 0.97; median of {len(pair)} pairs {med(pair):.3f})")
PY
