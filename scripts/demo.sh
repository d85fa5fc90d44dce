#!/bin/bash
# The demo stack: the system-bus router, the plug-in host serving the example
# plug-in, then the operator tools against them. Everything runs in a private
# runtime directory; nothing is written under /var/run or /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
BUILD=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" >/dev/null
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
  echo "demo: $1 did not appear" >&2; exit 1
}

echo "== system bus on $DMBUS_SYSTEM"
"$BIN/dmbus_sysbus" -f >"$RUN/sysbus.log" 2>&1 &
pids+=($!)
wait_for_socket "$DMBUS_SYSTEM"

echo "== plug-in host serving examples/example.odl"
"$BIN/dmbus_plugin" -f -n example -I "$RUN/example.sock" \
  -c "$PWD/examples/example.odl" >"$RUN/plugin.log" 2>&1 &
pids+=($!)
wait_for_socket "$RUN/example.sock"
sleep 0.2

echo "== dmbus_dump: everything the bus serves"
"$BIN/dmbus_dump"
echo
echo "== dmbus_dump -F DECORATED: the first counter, with types, attributes and states"
"$BIN/dmbus_dump" -F DECORATED -U "dmbus://ipc:{$DMBUS_SYSTEM}/Example/Counter/1"
echo
echo "== dmbus_dump -S: a find of every counter, timing and counts only"
"$BIN/dmbus_dump" -S -U "dmbus://ipc:{$DMBUS_SYSTEM}/Example/Counter/*"
echo
if [ -x "$BIN/dmbus_objdump" ]; then
  echo "== dmbus_objdump | dmbus_json: the example definition flattened"
  "$BIN/dmbus_objdump" "$PWD/examples/example.odl" | "$BIN/dmbus_json"
fi
