# Sourced by the benchmark scripts that start daemons: a work directory,
# the pids to stop on exit, and a wait for a socket or a READY line.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # a socket, or a line READY in a log
  for _ in $(seq 400); do
    if [ -S "$1" ] || { [ -f "$1" ] && grep -q READY "$1"; }; then return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for $1" >&2
  exit 1
}
