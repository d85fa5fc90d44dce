#!/bin/bash
# libtvrhttp's parser against nodejs http-parser on the same corpus of
# requests and replies (Release tree, Google Benchmark, both in one run).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench-http}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON \
    -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target http_bench >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bin/http_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, sys
rows = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
def row(name):
    return rows[f"BM_{name}_median"]
for kind in ("Requests", "Replies"):
    ours, theirs = row("Tvrhttp" + kind), row("HttpParser" + kind)
    o, t = ours["items_per_second"], theirs["items_per_second"]
    print(f"{kind.lower():8}: libtvrhttp {o:12,.0f} msg/s, http-parser {t:12,.0f} msg/s, ratio {o / t:.2f}x; "
          f"bytes per connection {ours['bytes_per_connection']:.0f} (http-parser {theirs['bytes_per_connection']:.0f})")
mem = row("TvrhttpBodyMemory/iterations:1")
print(f"heap held while a body stream is open: {mem['bytes_while_body_open']:.0f} bytes")
PY
