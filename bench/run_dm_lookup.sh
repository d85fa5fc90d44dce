#!/bin/bash
# Name look-ups inside the model, this tree beside DM_LOOKUP_BASE (e7fbe9f,
# whose name index hashed with std::hash): dm_lookup_bench built in both
# (the base tree's sources with this benchmark copied in), run in
# DM_LOOKUP_ROUNDS (7) alternating rounds pinned to one CPU
# (DM_LOOKUP_CPU, 1). Prints the median ns per look-up of each tree and
# their ratio, and the load average.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
base=${DM_LOOKUP_BASE:-e7fbe9f}
rounds=${DM_LOOKUP_ROUNDS:-7}
cpu=${DM_LOOKUP_CPU:-1}
build=${GW_BENCH_BUILD:-$src/build-bench}
oldRoot=${DM_LOOKUP_OLD_BUILD:-$src/build-bench-lookup-old}

baseHash=$(git -C "$src" rev-parse --verify "$base^{commit}")
if [ "$(cat "$oldRoot/commit" 2>/dev/null)" != "$baseHash" ]; then
  rm -rf "$oldRoot"
  mkdir -p "$oldRoot/src"
  git -C "$src" archive "$baseHash" | tar -x -C "$oldRoot/src"
  echo "$baseHash" > "$oldRoot/commit"
fi
cp "$src"/bench/dm_lookup_bench.{cpp,cmake} "$oldRoot/src/bench/"
for tree in "$src:$build" "$oldRoot/src:$oldRoot/build"; do
  cmake -S "${tree%%:*}" -B "${tree#*:}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON \
    -DGW_BUILD_TESTS=OFF > /dev/null
  cmake --build "${tree#*:}" --target dm_lookup_bench > /dev/null
done
declare -A bin=([after]=$build/bin/dm_lookup_bench [before]=$oldRoot/build/bin/dm_lookup_bench)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for r in $(seq "$rounds"); do
  for tree in before after; do
    taskset -c "$cpu" "${bin[$tree]}" --benchmark_format=csv --benchmark_min_time=0.2 2> /dev/null |
      awk -F, -v t="$tree" 'NR > 1 && $1 ~ /^"/ { gsub(/"/, "", $1); print t, $1, $4 }' >> "$work/results"
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/results" "$base" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
names = sorted({r[1] for r in rows}, key=lambda n: [r[1] for r in rows].index(n))
print(f"{'look-up':28s} {sys.argv[2]:>10s} {'this tree':>10s}  ratio (median ns of {len(rows) // (2 * len(names))} rounds)")
for n in names:
    b = statistics.median(float(r[2]) for r in rows if r[1] == n and r[0] == "before")
    a = statistics.median(float(r[2]) for r in rows if r[1] == n and r[0] == "after")
    print(f"{n:28s} {b:10.1f} {a:10.1f}  {a / b:.2f}x")
PY
