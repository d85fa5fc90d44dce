#!/bin/bash
# Builds the plug-in host in a Release tree and measures, with the example
# plug-in and the system-bus router up: the time from spawning dmbus_plugin
# to the first get of "Example" it answers (straight to its own socket, and
# through the router), and its resident memory after ~0.5 s idle. Every run
# ends with SIGTERM and must exit 0. PLUGIN_BENCH_RUNS sets N (20).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench-plugin}
runs=${PLUGIN_BENCH_RUNS:-20}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target dmbus_plugin dmbus_sysbus dmbus_example dmbus_dump plugin_startup_probe >/dev/null
bin=$build/bin
odl=$src/examples/example.odl

work=$(mktemp -d)
router=
cleanup() {
  if [ -n "$router" ]; then kill "$router" 2>/dev/null || true; wait "$router" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export DMBUS_SYSTEM=$work/dmbus_sys
unset DMBUS_SYS_BUS DMBUS_PREFIX_PATH
"$bin/dmbus_sysbus" -f > "$work/router.log" 2>&1 &
router=$!
for _ in $(seq 200); do [ -S "$DMBUS_SYSTEM" ] && break; sleep 0.05; done
[ -S "$DMBUS_SYSTEM" ] || { echo "router did not start" >&2; exit 1; }

# The host answers the dump tool end to end before anything is timed.
"$bin/dmbus_plugin" -f -c "$odl" -I "$work/check.sock" > "$work/check.log" 2>&1 &
check=$!
ok=
for _ in $(seq 100); do
  if "$bin/dmbus_dump" -S -U "dmbus://ipc:{$DMBUS_SYSTEM}/Example" > /dev/null 2>&1; then ok=1; break; fi
  sleep 0.05
done
kill -TERM "$check"; wait "$check" || { echo "check host did not exit 0" >&2; exit 1; }
[ -n "$ok" ] || { echo "the example is not served; see $work/check.log" >&2; exit 1; }

summary() {  # label, file of probe lines
  awk -v label="$1" '
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1], NR] = kv[2] } }
    function stats(key, scale,    a, i, n, t) {
      n = NR
      for (i = 1; i <= n; i++) a[i] = v[key, i] / scale
      for (i = 2; i <= n; i++) { t = a[i]; j = i - 1; while (j > 0 && a[j] > t) { a[j + 1] = a[j]; j-- } a[j + 1] = t }
      med = (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      return sprintf("min %7.2f  median %7.2f  max %7.2f", a[1], med, a[n])
    }
    END {
      if (label != "floor") printf "%-7s start-up to first answered get (ms): %s\n", label, stats("start_us", 1000)
      printf "%-7s idle VmRSS (MiB):                    %s\n", label, stats("rss_kb", 1024)
      printf "%-7s   of it anonymous (MiB):             %s\n", label, stats("anon_kb", 1024)
      printf "%-7s   of it file-backed (MiB):           %s\n", label, stats("file_kb", 1024)
      printf "%-7s PSS (MiB):                           %s\n", label, stats("pss_kb", 1024)
      printf "%-7s private, USS (MiB):                  %s\n", label, stats("uss_kb", 1024)
    }' "$2"
}

for mode in direct router; do
  out=$work/$mode.txt
  : > "$out"
  for i in $(seq "$runs"); do
    if [ "$mode" = direct ]; then
      set -- -f -c "$odl" -I "$work/p.sock"
    else
      set -- -f -c "$odl"
    fi
    "$bin/plugin_startup_probe" "$mode" 500 "$work/plugin.log" -- "$bin/dmbus_plugin" "$@" >> "$out" \
      || { echo "$mode run $i failed:" >&2; tail -n 20 "$work/plugin.log" >&2; exit 1; }
  done
  [ -n "${PLUGIN_BENCH_VERBOSE:-}" ] && cat "$out"
  echo "== $mode ($runs runs, every one stopped by SIGTERM with exit 0)"
  summary "$mode" "$out"
done
# What any process linked like the host holds before doing anything: most
# of VmRSS is libc/libstdc++ pages shared with every other process.
out=$work/floor.txt
: > "$out"
for i in $(seq 5); do "$bin/plugin_startup_probe" floor 500 >> "$out"; done
echo "== floor: an idle C++ process linked like the host (5 runs)"
summary floor "$out"
echo "targets: start-up under 30 ms, idle RSS under 3 MiB"
