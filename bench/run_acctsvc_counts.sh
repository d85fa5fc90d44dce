#!/bin/bash
# What authenticate costs in the account plug-in, in user-space instructions
# (valgrind callgrind, counted inside UserManagement_authenticate only), for
# an existing user with a wrong password and for a name that does not exist
# (both names five characters, the same password), side by side in one host:
# a warm-up call, then COUNTS_CALLS (20) calls of each, in ROUNDS (3) rounds
# that alternate the two. Runs in a private mount namespace (the plug-in uses
# its device paths), on a Release build.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench}
if [ "${GW_ISOLATED:-}" != 1 ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON -DGW_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target acctsvc acctsvc_account acctsvc_call dmbus_plugin dmbus_client dmbus_sysbus >/dev/null
fi
acct_dir=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")/lib/acctsvc
if [ "${GW_ISOLATED:-}" != 1 ]; then
  export GW_ISOLATED_DIRS=$acct_dir:/var/lib/acctsvc GW_BENCH_BUILD=$build
  exec "$src/scripts/isolated.sh" "$0" "$@"
fi
for tool in valgrind callgrind_control callgrind_annotate; do
  command -v "$tool" > /dev/null || { echo "$tool is needed" >&2; exit 1; }
done
calls=${COUNTS_CALLS:-20}
rounds=${ROUNDS:-3}
bin=$build/bin
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
wait_for() {
  for _ in $(seq 600); do [ -S "$1" ] && return 0; sleep 0.1; done
  echo "timed out waiting for $1" >&2
  exit 1
}
cp "$build/lib/acctsvc/acctsvc-acls.odl" "$acct_dir/"
"$bin/dmbus_sysbus" -f > "$work/router.log" 2>&1 &
pids+=("$!")
wait_for /var/run/dmbus_sys
valgrind --tool=callgrind --toggle-collect=UserManagement_authenticate --dump-instr=no \
  --callgrind-out-file="$work/cg.out" \
  "$bin/dmbus_plugin" -f -n acctsvc -I "$work/acctsvc.sock" -c "$build/lib/acctsvc/acctsvc.odl" \
  > "$work/host.log" 2>&1 &
host=$!
pids+=("$host")
wait_for "$work/acctsvc.sock"

call() {  # name password
  "$bin/dmbus_client" -f -s "$build/lib/acctsvc_call.so" -a authenticate "$1" "$2" > /dev/null 2>&1 || true
}
phase() {  # name: the instructions per call of $calls calls, from a fresh count
  local before file
  before=$(ls "$work" | grep -c '^cg\.out\.' || true)
  callgrind_control -z "$host" > /dev/null 2>&1
  for _ in $(seq "$calls"); do call "$1" wrong-password; done
  callgrind_control -d "$host" > /dev/null 2>&1
  file="$work/cg.out.$((before + 1))"
  for _ in $(seq 100); do [ -s "$file" ] && break; sleep 0.1; done
  callgrind_annotate "$file" 2>/dev/null | awk -v n="$calls" '/PROGRAM TOTALS/ {gsub(",", "", $1); printf "%.0f", $1 / n}'
}
# Until the host has announced itself (it loads slowly under valgrind); the
# first call also pays for the library's first use.
for _ in $(seq 600); do
  "$bin/dmbus_client" -f -s "$build/lib/acctsvc_call.so" -a authenticate admin wrong-password 2>&1 |
    grep -q 'authenticate -> ' && break
  sleep 0.1
done
# What the measured calls answer (the right password once, for contrast).
for args in "admin admin" "admin wrong-password" "nouse wrong-password"; do
  # shellcheck disable=SC2086
  echo "authenticate $args: $("$bin/dmbus_client" -f -s "$build/lib/acctsvc_call.so" -a authenticate $args 2>&1 | grep -o 'authenticate -> [a-z]*')"
done
echo "== authenticate, user-space instructions per call ($calls calls each, load $(cut -d' ' -f1-3 /proc/loadavg))"
results=()
for round in $(seq "$rounds"); do
  existing=$(phase admin)
  missing=$(phase nouse)
  results+=("$existing $missing")
  awk -v r="$round" -v e="$existing" -v m="$missing" 'BEGIN {
    printf "round %d: existing user, wrong password %d | missing user %d | apart %.2f%%\n", r, e, m, 100 * (e > m ? e - m : m - e) / (e > m ? m : e) }'
done
printf '%s\n' "${results[@]}" | awk '{ e += $1; m += $2; n++ } END {
  printf "mean: existing %d, missing %d, apart %.2f%% (target: within 2%%)\n", e / n, m / n, 100 * (e > m ? e - m : m - e) / (e > m ? m : e) }'
