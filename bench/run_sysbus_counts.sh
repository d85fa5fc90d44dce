#!/bin/bash
# Counts what a routed get costs, in figures a busy machine does not change:
# the router's user-space instructions (under callgrind, counted over the
# calls only) and system calls (strace) per call with 0, 1000 and 3000 idle
# clients connected; the instructions and system calls of the serving host
# and of the calling client, so that the whole round trip's user space is
# counted; the heap allocations (malloc calls) of each per call; the
# router's instructions per get of a client of another user (uid 65534,
# where we run as root), and how far it is from root's; the same counts for
# the bare relay, which only forwards frames of the same sizes; and the same
# counts for a D-Bus method call through a private dbus-daemon. Then a get of
# a plug-in's instance, Example.Counter.1 of the example plug-in served by
# the real plug-in host: the instructions and allocations of the router, the
# host and the client per get, beside the bench object's.
# SYSBUS_COUNT_SECONDS sets the length of each run (3).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench}
secs=${SYSBUS_COUNT_SECONDS:-3}
WAIT_TICKS=1200   # the router under valgrind starts slowly
. "$src/bench/sysbus_common.sh" sysbus_bench dmbus_sysbus sysbus_test_server dmbus_plugin dmbus_example
chmod 755 "$work"
server_prefix=()   # a command prefix for the serving host
client_prefix=()   # and for the calling client
serving=bench      # or example: the plug-in host serving examples/example.odl
start_router() {  # command prefix
  rm -f "$DMBUS_SYSTEM"
  "$@" "$bin/dmbus_sysbus" -f > "$work/router.log" 2>&1 &
  router=$!
  pids+=("$router")
  wait_for "$DMBUS_SYSTEM"
  chmod 666 "$DMBUS_SYSTEM"
  if [ "$serving" = example ]; then
    "${server_prefix[@]}" "$bin/dmbus_plugin" -f -n example -c "$src/examples/example.odl" > "$work/server.log" 2>&1 &
    server=$!
    pids+=("$server")
    "$bin/sysbus_bench" served-after Example.Counter.1 120 > /dev/null
    return
  fi
  "${server_prefix[@]}" "$bin/sysbus_test_server" --app bench --object Bench --quiet > "$work/server.log" 2>&1 &
  server=$!
  pids+=("$server")
  wait_for "$work/server.log"
  # Served through the router, not only started: a host under callgrind on a
  # busy machine may announce itself after the measured run began.
  "$bin/sysbus_bench" served-after Bench 120 > /dev/null
}
stop() {
  stopJobs "$@"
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

start_dbus() {  # command prefix
  rm -f "$work/dbus.sock" "$work/dbus-server.log"
  "$@" dbus-daemon --session --address="$dbus" --nofork --nopidfile > "$work/dbus.log" 2>&1 &
  daemon=$!
  pids+=("$daemon")
  wait_for "$work/dbus.sock"
  "${server_prefix[@]}" "$bin/sysbus_bench" dbus-server "$dbus" > "$work/dbus-server.log" 2>&1 &
  dserver=$!
  pids+=("$dserver")
  wait_for "$work/dbus-server.log"
}
dbus=unix:path=$work/dbus.sock
under_callgrind=(valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" --dump-instr=no)
# The bare relay: an echo server behind a relay that forwards whole frames
# by a tag, with requests and answers of the bus's sizes.
start_relay() {  # command prefix of the relay
  rm -f "$work/echo.log" "$work/relay.log"
  "$bin/sysbus_bench" relay-echo "$work/echo.sock" "$rep" > "$work/echo.log" 2>&1 &
  echo_pid=$!
  pids+=("$echo_pid")
  wait_for "$work/echo.log"
  "$@" "$bin/sysbus_bench" relay-server "$work/relay.sock" "$work/echo.sock" > "$work/relay.log" 2>&1 &
  relay=$!
  pids+=("$relay")
  wait_for "$work/relay.log"
}
other=()
if [ "$(id -u)" = 0 ] && command -v setpriv > /dev/null; then
  other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

# One client's run of `secs` seconds ("bus", "dbus ADDRESS" or "relay PATH
# REQ REP"); prints its number of calls per second.
run_client() {
  local mode=$1
  shift
  "${client_prefix[@]}" "$bin/sysbus_bench" "$mode" 1 "$secs" "$@"
}
# Calls of a function (its name as the profile gives it) in callgrind
# profiles.
calls_to() {
  local fn=$1
  shift
  awk -v fn="$fn" '/^c?fn=/ { id = $1; sub(/^c?fn=/, "", id); if (NF > 1) { n = $0; sub(/^[^ ]* /, "", n); name[id] = n }
                  if ($0 ~ /^cfn=/) callee = name[id] }
       /^calls=/ { if (callee == fn) { c = $1; sub(/^calls=/, "", c); total += c } }
       END { print total + 0 }' "$@"
}
mallocs() { calls_to malloc "$@"; }
# Instructions and allocations of process $1 (under callgrind) per call of
# one client run.
instructions_per_call() {
  local pid=$1 rate ir m
  shift
  rm -f "$work"/cg.*.[0-9]*
  callgrind_control -z "$pid" > /dev/null 2>&1
  rate=$(run_client "$@")
  callgrind_control -d "$pid" > /dev/null 2>&1
  ir=$(cat "$work"/cg.*.[0-9]* | awk '/^totals:/ { t = $2 } END { print t }')
  m=$(mallocs "$work"/cg.*.[0-9]*)
  awk -v ir="$ir" -v m="$m" -v r="$rate" -v s="$secs" 'BEGIN {
    printf "%6d calls, %8.0f instructions, %.2f allocations per call\n", r * s, ir / (r * s), m / (r * s) }'
}
# System calls of process $1 per call of one client run.
syscalls_per_call() {
  local pid=$1 tracer rate total
  shift
  strace -c -o "$work/strace" -p "$pid" 2> /dev/null &
  tracer=$!
  sleep 0.5
  rate=$(run_client "$@")
  kill -INT "$tracer"
  wait "$tracer" || true
  total=$(awk '$NF == "total" { print $4 }' "$work/strace")
  awk -v t="$total" -v r="$rate" -v s="$secs" 'BEGIN {
    printf "%6d calls, %.2f system calls per call\n", r * s, t / (r * s) }'
}
# The client's own instructions per call: the difference of a 1 s and a
# longer run, so that start-up is left out (the client is the traced child
# process that ran the most). A bus client's calls are counted in its
# profile (its requests made), so that a run slowed by the machine's load
# is counted as it went.
client_instructions_per_call() {
  local mode=$1 long=$((secs + 1)) rate ir t f
  local -A irs calls ms
  shift
  for t in 1 "$long"; do
    rm -f "$work"/cl.*
    rate=$(valgrind --tool=callgrind --dump-instr=no --trace-children=yes --callgrind-out-file="$work/cl.%p" \
      "$bin/sysbus_bench" "$mode" 1 "$t" "$@" 2> /dev/null)
    read -r ir f < <(for f in "$work"/cl.*; do echo "$(awk '/^totals:/ { t = $2 } END { print t }' "$f") $f"; done | sort -n | tail -1)
    irs[$t]=$ir
    ms[$t]=$(mallocs "$f")
    if [ "$mode" = bus ]; then
      calls[$t]=$(calls_to request_create_getObject "$f")
    else
      calls[$t]=$(awk -v r="$rate" -v s="$t" 'BEGIN { printf "%d", r * s }')
    fi
  done
  awk -v a="${irs[1]}" -v b="${irs[$long]}" -v ca="${calls[1]}" -v cb="${calls[$long]}" \
      -v ma="${ms[1]}" -v mb="${ms[$long]}" 'BEGIN {
    printf "%6d calls, %8.0f instructions, %.2f allocations per call\n", cb - ca, (b - a) / (cb - ca), (mb - ma) / (cb - ca) }'
}
# The client's own system calls per call: those it makes at least once
# per two calls (start-up left out).
client_syscalls_per_call() {
  local rate
  rate=$(strace -f -c -o "$work/strace" "$bin/sysbus_bench" "$1" 1 "$secs" "${@:2}")
  awk -v r="$rate" -v s="$secs" '
    NR > 2 && $NF != "total" && $1 ~ /^[0-9.]+$/ && $4 >= r * s / 2 { per += $4; names = names " " $NF }
    END { printf "%6d calls, %.2f system calls per call:%s\n", r * s, per / (r * s), names }' "$work/strace"
}

echo "== router per routed get, with idle clients: instructions (user space, callgrind), then system calls (strace)"
root_line=
for n in 0 1000 3000; do
  start_router "${under_callgrind[@]}"
  start_idle "$n"
  line=$(instructions_per_call "$router" bus)
  [ "$n" != 0 ] || root_line=$line
  echo "$n idle clients: $line"
  [ -z "$idle" ] || stop "$idle"
  stop "$server" "$router"
done
for n in 0 1000 3000; do
  start_router
  start_idle "$n"
  echo "$n idle clients: $(syscalls_per_call "$router" bus)"
  [ -z "$idle" ] || stop "$idle"
  stop "$server" "$router"
done
if [ ${#other[@]} -gt 0 ]; then
  start_router "${under_callgrind[@]}"
  client_prefix=("${other[@]}")
  line=$(instructions_per_call "$router" bus)
  client_prefix=()
  echo "client of uid 65534: $line"
  # Beside root's, with no idle clients (the first line above).
  awk -v r="$(awk '{ print $3 }' <<< "$root_line")" -v o="$(awk '{ print $3 }' <<< "$line")" 'BEGIN {
    printf "router instructions per get, uid 65534 against root: %.0f against %.0f (%+.1f%%)\n", o, r, (o - r) * 100 / r }'
  stop "$server" "$router"
fi
server_prefix=("${under_callgrind[@]}")
start_router
host_line=$(instructions_per_call "$server" bus)
echo "== serving host instructions per call: $host_line"
stop "$server" "$router"
server_prefix=()
start_router
client_line=$(client_instructions_per_call bus)
echo "== client instructions per call: $client_line"
echo "== serving host system calls per call: $(syscalls_per_call "$server" bus)"
echo "== client system calls per call: $(client_syscalls_per_call bus)"
stop "$server" "$router"

# A plug-in's instance: Example.Counter.1 (three parameters) of the example
# plug-in, through the same router, served by the real plug-in host.
instance=(bus Example.Counter.1 3)
serving=example
start_router "${under_callgrind[@]}"
i_root_line=$(instructions_per_call "$router" "${instance[@]}")
echo "== Example.Counter.1: router per routed get: $i_root_line"
stop "$server" "$router"
server_prefix=("${under_callgrind[@]}")
start_router
i_host_line=$(instructions_per_call "$server" "${instance[@]}")
echo "== Example.Counter.1: plug-in host instructions per call: $i_host_line"
stop "$server" "$router"
server_prefix=()
start_router
i_client_line=$(client_instructions_per_call "${instance[@]}")
echo "== Example.Counter.1: client instructions per call: $i_client_line"
echo "== Example.Counter.1: plug-in host system calls per call: $(syscalls_per_call "$server" "${instance[@]}")"
echo "== Example.Counter.1: client system calls per call: $(client_syscalls_per_call "${instance[@]}")"
stop "$server" "$router"
serving=bench
# Router + host + client, each object: instructions, then allocations.
total() {  # router line, host line, client line
  awk -v r="$1" -v h="$2" -v c="$3" 'BEGIN {
    split(r, R, " "); split(h, H, " "); split(c, C, " ")
    printf "%.0f + %.0f + %.0f = %.0f instructions, %s, %s, %s allocations", R[3], H[3], C[3], R[3] + H[3] + C[3], R[5], H[5], C[5] }'
}
echo "== per get, router + host + client: Bench $(total "$root_line" "$host_line" "$client_line")"
echo "== per get, router + host + client: Example.Counter.1 $(total "$i_root_line" "$i_host_line" "$i_client_line")"

start_router
read -r req rep < <("$bin/sysbus_bench" sizes)
stop "$server" "$router"
start_relay "${under_callgrind[@]}"
echo "== bare relay per round trip ($req-byte requests, $rep-byte answers): $(instructions_per_call "$relay" relay "$work/relay.sock" "$req" "$rep")"
stop "$relay" "$echo_pid"
start_relay
echo "== bare relay system calls per round trip: $(syscalls_per_call "$relay" relay "$work/relay.sock" "$req" "$rep")"
echo "== bare relay client instructions per call: $(client_instructions_per_call relay "$work/relay.sock" "$req" "$rep")"
stop "$relay" "$echo_pid"

start_dbus "${under_callgrind[@]}"
echo "== dbus-daemon per method call: $(instructions_per_call "$daemon" dbus "$dbus")"
stop "$dserver" "$daemon"
server_prefix=("${under_callgrind[@]}")
start_dbus
echo "== D-Bus service instructions per call: $(instructions_per_call "$dserver" dbus "$dbus")"
stop "$dserver" "$daemon"
server_prefix=()
start_dbus
echo "== D-Bus client instructions per call: $(client_instructions_per_call dbus "$dbus")"
stop "$dserver" "$daemon"
start_dbus
echo "== dbus-daemon system calls per method call: $(syscalls_per_call "$daemon" dbus "$dbus")"
echo "== D-Bus client system calls per call: $(client_syscalls_per_call dbus "$dbus")"
stop "$dserver" "$daemon"
