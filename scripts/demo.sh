#!/bin/bash
# The demo stack: the system-bus router, the plug-in host serving the example
# plug-in, then the operator tools against them. Everything runs in a private
# runtime directory; nothing is written under /var/run or /tmp.
#
# One line per step; what the package manager and the build print goes to a
# log whose path is shown when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build/release}
mkdir -p "$BUILD"
LOG=$PWD/$BUILD/demo.log
: >"$LOG"

# step TEXT COMMAND...: runs the command with its output in the log.
step() {
  local text=$1
  shift
  echo "-- $text"
  if ! "$@" >>"$LOG" 2>&1; then
    echo "demo: $text failed; its output is in $LOG" >&2
    exit 1
  fi
}

step "checking the Debian packages (scripts/deps.sh)" scripts/deps.sh
step "configuring $BUILD" cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_BUILD_TESTS=OFF
step "building in $BUILD (takes a few minutes the first time)" cmake --build "$BUILD"
BIN=$PWD/$BUILD/bin

RUN=$(mktemp -d "${TMPDIR:-/tmp}/gw-demo.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$RUN"
}
trap cleanup EXIT

export DMBUS_SYSTEM=$RUN/dmbus_sys
wait_for_socket() {
  for _ in $(seq 100); do [ -S "$1" ] && return 0; sleep 0.05; done
  echo "demo: $1 did not appear; see $2" >&2
  exit 1
}

echo "-- starting the system bus on $DMBUS_SYSTEM"
"$BIN/dmbus_sysbus" -f >"$RUN/sysbus.log" 2>&1 &
pids+=($!)
wait_for_socket "$DMBUS_SYSTEM" "$RUN/sysbus.log"

echo "-- starting the plug-in host serving examples/example.odl"
"$BIN/dmbus_plugin" -f -n example -I "$RUN/example.sock" \
  -c "$PWD/examples/example.odl" >"$RUN/plugin.log" 2>&1 &
pids+=($!)
wait_for_socket "$RUN/example.sock" "$RUN/plugin.log"
for _ in $(seq 100); do
  "$BIN/dmbus_dump" -S -U "dmbus://ipc:{$DMBUS_SYSTEM}/Example" >/dev/null 2>&1 && break
  sleep 0.05
done

echo
echo "== dmbus_dump: everything the bus serves"
"$BIN/dmbus_dump"
echo
echo "== dmbus_dump -F DECORATED: the first counter, with types, attributes and states"
"$BIN/dmbus_dump" -F DECORATED -U "dmbus://ipc:{$DMBUS_SYSTEM}/Example/Counter/1"
echo
echo "== dmbus_dump -S: a find of every counter, timing and counts only"
"$BIN/dmbus_dump" -S -U "dmbus://ipc:{$DMBUS_SYSTEM}/Example/Counter/*"
echo
echo "== dmbus_objdump | dmbus_json: the example definition flattened"
"$BIN/dmbus_objdump" "$PWD/examples/example.odl" | "$BIN/dmbus_json"
