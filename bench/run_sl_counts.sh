#!/bin/sh
# Counts what one echoed message costs our loop and libevent, in figures a
# busy machine does not change: user-space instructions inside the loop
# calls (callgrind, collecting only within connection_waitForEvents_r and
# connection_handleEvents_r, or event_base_loop) and system calls (strace),
# per message, at 1 and 64 connections with and without 1000 idle peers.
# Each figure is the difference of a short and a long run of a fixed number
# of iterations over the difference of their messages, so that start-up and
# the set-up of the peers are left out.
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target sl_bench_echo >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$build/bin/sl_bench_echo

# Runs case $1 with $2 iterations under the command prefix that follows.
run() {
  case_=$1 count_=$2
  shift 2
  SL_ECHO_ITERATIONS=$count_ "$@" "$bin" --benchmark_filter="^$case_/iterations:" > /dev/null 2>&1
}

echo "per echoed message: user-space instructions in the loop calls / system calls"
for idle in 0 1000; do
  for n in 1 64; do
    line=$(printf "%2d connection(s), %4d idle peers:" "$n" "$idle")
    short=$((4000 / n + 1))
    long=$((3 * short))
    for name in BM_SlEcho BM_SlEchoStreams BM_LibeventEcho; do
      case $name in
        BM_LibeventEcho) toggle="--toggle-collect=event_base_loop" ;;
        *) toggle="--toggle-collect=connection_waitForEvents_r --toggle-collect=connection_handleEvents_r" ;;
      esac
      for its in $short $long; do
        # shellcheck disable=SC2086
        run "$name/$n/$idle" "$its" valgrind --tool=callgrind --callgrind-out-file="$work/cg.$its" \
          --collect-atstart=no $toggle
        run "$name/$n/$idle" "$its" strace -f -c -o "$work/strace.$its"
      done
      ir=$(( $(awk '/^totals:/ { print $2 }' "$work/cg.$long") - $(awk '/^totals:/ { print $2 }' "$work/cg.$short") ))
      calls=$(( $(awk '$NF == "total" { print $4 }' "$work/strace.$long") - $(awk '$NF == "total" { print $4 }' "$work/strace.$short") ))
      line="$line $(awk -v ir="$ir" -v c="$calls" -v m=$(( (long - short) * n )) -v name="$name" \
        'BEGIN { printf "%s %.0f / %.2f;", name, ir / m, c / m }')"
    done
    echo "$line"
  done
done
