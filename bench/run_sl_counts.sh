#!/bin/sh
# Counts what one echoed message costs our loop and libevent, in figures a
# busy machine does not change: user-space instructions inside the loop
# calls (callgrind, collecting only within connection_waitForEvents_r and
# connection_handleEvents_r, or event_base_loop) and system calls (strace),
# per message (system calls over the difference of a short and a long run,
# so that start-up is left out), at 1 and 64 connections with and without 1000 idle peers.
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target sl_bench_echo >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$build/bin/sl_bench_echo

messages() {  # iterations x connections, from the benchmark's JSON
  python3 -c 'import json, sys
b = [x for x in json.load(open(sys.argv[1]))["benchmarks"] if x.get("run_type") == "iteration"][0]
print(int(b["iterations"]) * int(sys.argv[2]))' "$1" "$2"
}

echo "per echoed message: user-space instructions in the loop calls / system calls"
for idle in 0 1000; do
  for n in 1 64; do
    line=$(printf "%2d connection(s), %4d idle peers:" "$n" "$idle")
    for name in BM_SlEcho BM_SlEchoStreams BM_LibeventEcho; do
      case $name in
        BM_LibeventEcho) toggle="--toggle-collect=event_base_loop" ;;
        *) toggle="--toggle-collect=connection_waitForEvents_r --toggle-collect=connection_handleEvents_r" ;;
      esac
      rm -f "$work"/cg.* "$work/out.json"
      # shellcheck disable=SC2086
      valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" --collect-atstart=no $toggle \
        "$bin" --benchmark_filter="^$name/$n/$idle\$" --benchmark_min_time=0.5 \
        --benchmark_out="$work/out.json" --benchmark_out_format=json > /dev/null 2>&1
      ir=$(awk '/^totals:/ { print $2 }' "$work/cg.out")
      msgs=$(messages "$work/out.json" "$n")
      # Two lengths: the difference leaves out the start-up's calls.
      for t in 0.2 1.0; do
        strace -f -c -o "$work/strace.$t" "$bin" --benchmark_filter="^$name/$n/$idle\$" --benchmark_min_time=$t \
          --benchmark_out="$work/out.$t.json" --benchmark_out_format=json > /dev/null 2>&1
      done
      calls=$(( $(awk '$NF == "total" { print $4 }' "$work/strace.1.0") - $(awk '$NF == "total" { print $4 }' "$work/strace.0.2") ))
      smsgs=$(( $(messages "$work/out.1.0.json" "$n") - $(messages "$work/out.0.2.json" "$n") ))
      line="$line $(awk -v ir="$ir" -v m="$msgs" -v c="$calls" -v s="$smsgs" -v name="$name" \
        'BEGIN { printf "%s %.0f / %.2f;", name, ir / m, c / s }')"
    done
    echo "$line"
  done
done
