#!/bin/bash
# Builds the account plug-in's benchmark in a Release tree and runs it
# against the router and the plug-in host in a private mount namespace (the
# plug-in uses its device paths): authenticate round trips against a bare get
# of one parameter of the same host, getUsers with 1,000 users, host memory.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench}
if [ "${GW_ISOLATED:-}" != 1 ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON -DGW_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target acctsvc_bench acctsvc acctsvc_account dmbus_plugin dmbus_sysbus >/dev/null
fi
# The plug-in reads its rights under the configured install prefix.
acct_dir=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")/lib/acctsvc
if [ "${GW_ISOLATED:-}" != 1 ]; then
  export GW_ISOLATED_DIRS=$acct_dir:/var/lib/acctsvc GW_BENCH_BUILD=$build
  exec "$src/scripts/isolated.sh" "$0" "$@"
fi
bin=$build/bin
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
wait_for() {
  for _ in $(seq 200); do [ -S "$1" ] && return 0; sleep 0.05; done
  echo "timed out waiting for $1" >&2
  exit 1
}
cp "$build/lib/acctsvc/acctsvc-acls.odl" "$acct_dir/"
"$bin/dmbus_sysbus" -f >/tmp/router.log 2>&1 &
pids+=("$!")
wait_for /var/run/dmbus_sys
"$bin/dmbus_plugin" -f -n acctsvc -I /tmp/acctsvc.sock -c "$build/lib/acctsvc/acctsvc.odl" >/tmp/host.log 2>&1 &
host=$!
pids+=("$host")
wait_for /tmp/acctsvc.sock
sleep 0.2
"$bin/acctsvc_bench" --benchmark_min_time=${ACCTSVC_BENCH_SECONDS:-2} "$host"
