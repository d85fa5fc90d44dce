#!/bin/sh
# Builds the socket-layer benchmarks in a Release tree and prints the numbers.
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target sl_bench_echo sl_bench_idle >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bin/sl_bench_echo" --benchmark_min_time=1 --benchmark_out="$json" --benchmark_out_format=json
python3 - "$json" <<'PY'
import json, sys
rows = {b["name"]: b["items_per_second"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
for n in (1, 64):
    ev = rows[f"BM_LibeventEcho/{n}"]
    for name, label in (("BM_SlEcho", "byte interface"), ("BM_SlEchoStreams", "stdio streams")):
        ours = rows[f"{name}/{n}"]
        print(f"echo, {n} connection(s), {label}: {ours:,.0f} msg/s, libevent {ev:,.0f} msg/s, ratio {ours/ev:.2f}x")
PY
"$build/bin/sl_bench_idle" 1000
