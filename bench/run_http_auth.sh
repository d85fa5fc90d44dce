#!/bin/bash
# What authentication costs libtvrhttp's users: Digest-checked requests
# against open ones on one keep-alive connection, and cookie sessions
# (Release tree, Google Benchmark).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench-http}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON \
    -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target http_auth_bench >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bin/http_auth_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, sys
rows = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
plain = rows["BM_PlainRequests/iterations:1/real_time"]["requests_per_cpu_second"]
digest = rows["BM_DigestRequests/iterations:1/real_time"]["requests_per_cpu_second"]
print(f"keep-alive requests per server CPU second: plain {plain:,.0f}, Digest-checked {digest:,.0f} "
      f"({digest / plain:.2f}x; {1e6 / digest - 1e6 / plain:.1f} us per check)")
s = rows["BM_CookieSessions/1000/iterations:3"]
print(f"cookie sessions: {s['heap_bytes_per_session']:.0f} heap bytes per open session, "
      f"{s['items_per_second']:,.0f} logins/s")
PY
