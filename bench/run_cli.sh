#!/bin/bash
# Builds the operator tools in a Release tree and compares the wall time of
# `dmbus_cli get PATH` with `dmbus_dump` of the same path, each a whole run
# of the program through the router to a plug-in host: a small object (one
# counter of the example plug-in) and a large tree (a template of
# CLI_BENCH_INSTANCES instances, 10000, from bench/gen_dm_scale.py). Each
# pair runs CLI_BENCH_RUNS times (20), interleaved, the first of the pair
# taking turns; prints the medians in ms and their ratio (target: at most
# 1.1). Both print to /dev/null, every run must succeed. Where valgrind is
# installed, the instructions of one run of each under callgrind follow,
# which the machine's load does not change.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench-cli}
runs=${CLI_BENCH_RUNS:-20}
instances=${CLI_BENCH_INSTANCES:-10000}
. "$src/bench/sysbus_common.sh" dmbus_cli dmbus_dump dmbus_sysbus dmbus_plugin dmbus_example
unset DMBUS_SYS_BUS
uri="dmbus://ipc:{$DMBUS_SYSTEM}"

"$bin/dmbus_sysbus" -f > "$work/router.log" 2>&1 &
pids+=("$!")
wait_for "$DMBUS_SYSTEM"
"$src/bench/gen_dm_scale.py" instances "$instances" > "$work/large.odl"
"$bin/dmbus_plugin" -f -n example -c "$src/examples/example.odl" > "$work/example.log" 2>&1 &
pids+=("$!")
"$bin/dmbus_plugin" -f -n large -c "$work/large.odl" > "$work/large.log" 2>&1 &
pids+=("$!")
for path in Example T; do
  for _ in $(seq 400); do "$bin/dmbus_cli" -t 5 get "$path" > /dev/null 2>&1 && break; sleep 0.05; done
  "$bin/dmbus_cli" -t 5 get "$path" > /dev/null
done

# timed PROGRAM ARGS...: one run, its wall time in microseconds appended
# to the array named by $list.
timed() {
  local start=$EPOCHREALTIME end
  "$@" > /dev/null || { echo "failed: $*" >&2; exit 1; }
  end=$EPOCHREALTIME
  eval "$list+=($((${end/./} - ${start/./})))"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# compare NAME PATH SLASHPATH: both tools on the path, interleaved.
compare() {
  cli=() dump=()
  for ((i = 0; i < runs; i++)); do
    if ((i % 2)); then
      list=dump timed "$bin/dmbus_dump" -U "$uri/$3"
      list=cli timed "$bin/dmbus_cli" get "$2"
    else
      list=cli timed "$bin/dmbus_cli" get "$2"
      list=dump timed "$bin/dmbus_dump" -U "$uri/$3"
    fi
  done
  local c d
  c=$(printf '%s\n' "${cli[@]}" | median)
  d=$(printf '%s\n' "${dump[@]}" | median)
  awk -v n="$1" -v c="$c" -v d="$d" -v r="$runs" \
    'BEGIN { printf "%-28s dmbus_cli get %8.2f ms  dmbus_dump %8.2f ms  ratio %.2f  (medians of %d)\n", n, c / 1000, d / 1000, c / d, r }'
}

# instructions NAME PATH SLASHPATH: one run of each under callgrind.
instructions() {
  local c d
  c=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin/dmbus_cli" get "$2" 2>&1 >/dev/null |
    sed -n 's/.*Collected : //p')
  d=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin/dmbus_dump" -U "$uri/$3" 2>&1 >/dev/null |
    sed -n 's/.*Collected : //p')
  awk -v n="$1" -v c="$c" -v d="$d" \
    'BEGIN { printf "%-28s dmbus_cli get %8.1f M    dmbus_dump %8.1f M    ratio %.2f  (instructions)\n", n, c / 1e6, d / 1e6, c / d }'
}

echo "load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
compare "one counter (3 parameters)" Example.Counter.1 Example/Counter/1
compare "$instances instances" T T
if command -v valgrind > /dev/null; then
  instructions "one counter (3 parameters)" Example.Counter.1 Example/Counter/1
  instructions "$instances instances" T T
fi
