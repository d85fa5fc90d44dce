#!/bin/sh
# Builds the flash-library benchmarks (MTD simulator) in a Release tree and
# prints the numbers: the whole image upgrade against MD5 alone, then the
# MD5 and record-read benchmarks.
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench-flash}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON -DGW_MTD_SIM=ON \
  -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_gw_upgrade bench_gw_flash >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bin/bench_gw_upgrade" --benchmark_min_time=2 --benchmark_out="$json" --benchmark_out_format=json
python3 - "$json" <<'PY'
import json, sys
rows = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
mib = lambda n: rows[n]["bytes_per_second"] / (1 << 20)
md5 = mib("BM_gw_md5_image_32MiB")
up = mib("BM_upgrade_write_image_32MiB")
print(f"32 MiB image: whole upgrade call {up:.1f} MiB/s, MD5 alone {md5:.1f} MiB/s, ratio {up / md5:.2f}x (target 0.70x)")
print(f"  parts: flash with read-back {mib('BM_flash_only_32MiB'):.1f} MiB/s, "
      f"stored-image check {mib('BM_stored_check_32MiB'):.1f} MiB/s")
PY
"$build/bin/bench_gw_flash"
