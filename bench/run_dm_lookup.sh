#!/bin/bash
# Name look-ups inside the model, this tree beside DM_LOOKUP_BASE (e7fbe9f,
# whose name index hashed with std::hash): dm_lookup_bench built in both
# (the base tree's sources with this benchmark copied in), pinned to one
# CPU (DM_LOOKUP_CPU, 1). Each look-up runs DM_LOOKUP_ROUNDS (11) times in
# each tree, the two trees back to back and by turns first, so that a load
# that comes and goes on a shared machine falls on both alike. Prints the
# median ns per look-up of each tree, their ratio, the median of the
# back-to-back pairs' ratios, and the load average.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
base=${DM_LOOKUP_BASE:-e7fbe9f}
rounds=${DM_LOOKUP_ROUNDS:-11}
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
names=$("${bin[after]}" --benchmark_list_tests)
for r in $(seq "$rounds"); do
  order="before after"
  [ $((r % 2)) -eq 0 ] && order="after before"
  for name in $names; do
    for tree in $order; do
      taskset -c "$cpu" "${bin[$tree]}" --benchmark_filter="^$name\$" --benchmark_format=csv \
        --benchmark_min_time=0.2 2> /dev/null |
        awk -F, -v t="$tree" -v r="$r" 'NR > 1 && $1 ~ /^"/ { gsub(/"/, "", $1); print t, $1, $4, r }' >> "$work/results"
    done
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/results" "$base" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
names = list(dict.fromkeys(r[1] for r in rows))
rounds = len(rows) // (2 * len(names))
print(f"{'look-up':28s} {sys.argv[2]:>10s} {'this tree':>10s}  ratio  paired (median ns of {rounds} rounds)")
for n in names:
    ns = {t: {r[3]: float(r[2]) for r in rows if r[1] == n and r[0] == t} for t in ("before", "after")}
    b = statistics.median(ns["before"].values())
    a = statistics.median(ns["after"].values())
    paired = statistics.median(ns["after"][k] / ns["before"][k] for k in ns["after"] if k in ns["before"])
    print(f"{n:28s} {b:10.1f} {a:10.1f}  {a / b:.2f}x  {paired:.2f}x")
PY
