#!/bin/bash
# libtvrhttp's parser against nodejs http-parser on the same corpus of
# requests and replies (Release tree, Google Benchmark, both in one run).
# Repetitions of the four benchmarks run in random order, so that a change
# of the machine's load falls on both sides alike; each side is reported as
# min / median / max of its repetitions, and the ratio is that of the medians.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench-http}
reps=${GW_BENCH_REPS:-9}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON \
    -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target http_bench >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bin/http_bench" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=0.2 --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, statistics, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
def rates(name):
    return sorted(b["items_per_second"] for b in runs if b["run_name"] == f"BM_{name}")
def one(name):
    return next(b for b in runs if b["run_name"] == f"BM_{name}")
def show(r):
    return f"{r[0] / 1e6:.2f} / {statistics.median(r) / 1e6:.2f} / {r[-1] / 1e6:.2f} M msg/s"
for kind in ("Requests", "Replies"):
    ours, theirs = rates("Tvrhttp" + kind), rates("HttpParser" + kind)
    ratio = statistics.median(ours) / statistics.median(theirs)
    print(f"{kind.lower():8}: libtvrhttp {show(ours)}, http-parser {show(theirs)} (min / median / max), "
          f"ratio of medians {ratio:.2f}x; bytes per connection "
          f"{one('Tvrhttp' + kind)['bytes_per_connection']:.0f} (http-parser {one('HttpParser' + kind)['bytes_per_connection']:.0f})")
mem = one("TvrhttpBodyMemory/iterations:1")
print(f"heap held while a body stream is open: {mem['bytes_while_body_open']:.0f} bytes")
PY
