#!/bin/sh
# Builds the socket-layer benchmarks in a Release tree and prints the numbers:
# the echo through our loop (byte interface and stdio streams) against the
# same echo on libevent, at 1 and 64 connections, with and without 1000 idle
# watched peers; then idle-peer memory. SL_BENCH_REPS repetitions (5), run
# interleaved; the ratios are given as min / median / max over them.
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench}
reps=${SL_BENCH_REPS:-5}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target sl_bench_echo sl_bench_idle >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bin/sl_bench_echo" --benchmark_min_time=0.5 --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=false \
  --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" "$reps" <<'PY'
import json, statistics, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name = b["run_name"]
    runs.setdefault(name, {})[b.get("repetition_index", 0)] = b["items_per_second"]
def fmt(values):
    v = sorted(values)
    return f"{v[0]:.2f} / {statistics.median(v):.2f} / {v[-1]:.2f}"
print(f"echo against libevent, messages per CPU second, {sys.argv[2]} interleaved repetitions, not pinned: ratio min / median / max")
for idle in (0, 1000):
    for n in (1, 64):
        ev = runs[f"BM_LibeventEcho/{n}/{idle}"]
        for name, label in (("BM_SlEcho", "byte interface"), ("BM_SlEchoStreams", "stdio streams")):
            ours = runs[f"{name}/{n}/{idle}"]
            ratios = [ours[i] / ev[i] for i in ours if i in ev]
            print(f"echo, {n:2d} connection(s), {idle:4d} idle peers, {label:14s}: "
                  f"median {statistics.median(ours.values()):9,.0f} msg/s, libevent {statistics.median(ev.values()):9,.0f} msg/s, "
                  f"ratio {fmt(ratios)}")
PY
"$build/bin/sl_bench_idle" 1000
