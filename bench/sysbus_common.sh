# Shared by the router benchmark scripts (sourced): a Release build of the
# given targets, a work directory, the processes to stop on exit and a wait
# for a socket or a READY line. WAIT_TICKS sets how many 50 ms steps a wait
# may take (400).
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target "$@" >/dev/null
bin=$build/bin

work=$(mktemp -d)
pids=()
# Stops the given processes of this shell and waits for them. Only jobs
# still running are signalled: the pid of one that ended may be another
# process's by now (a test run beside the bench lost its tests so).
stopJobs() {
  local live=" $(jobs -pr | tr '\n' ' ') "
  for p in "$@"; do
    [[ $live != *" $p "* ]] || kill "$p" 2> /dev/null || true
    wait "$p" 2> /dev/null || true
  done
}
cleanup() {
  stopJobs ${pids[@]+"${pids[@]}"}
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 8192 2>/dev/null || true

wait_for() {  # a socket, or a line READY in a log
  for _ in $(seq "${WAIT_TICKS:-400}"); do
    if [ -S "$1" ] || { [ -f "$1" ] && grep -q READY "$1"; }; then return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for $1" >&2
  exit 1
}

export DMBUS_SYSTEM=$work/sys
