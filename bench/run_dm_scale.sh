#!/bin/bash
# The data model at scale, before and after, side by side in one run: this
# tree against DM_SCALE_BASE (a commit; its sources are built in a second
# tree with this benchmark's driver copied in). Prints medians of
# DM_SCALE_ROUNDS (3) interleaved rounds of:
#  - loading a definition of 5,000 to 100,000 parameters in one object, and
#    of as many top-level objects (seconds; peak memory of the load);
#  - a routed get of one parameter among 10 and among 50,000 siblings, and
#    a routed add of the 10th and of the 50,000th instance of a template,
#    through each tree's own router and plug-in host;
#  - adding the 10th and the 50,000th instance in the model itself.
#  - against hostile input, this tree alone unless said: 40,000 parameter
#    names and 40,000 instance indexes chosen against e7fbe9f's table
#    beside ordinary ones; 40,000 and 80,000 includes of a two-line file; a
#    routed literal find among 10 and among 100,000 instances (both trees);
#    creating 100,000 instances through the public API (both trees).
#  - memory, this tree alone: the peak resident memory and address space of
#    loading DM_SCALE_MEMORY_BYTES (24 MiB) of blank lines, of comments, of
#    short statements and of long values, against the file's bytes (median
#    of DM_SCALE_MEMORY_ROUNDS, 5).
# DM_SCALE_PARTS ("scale attack memory") picks the parts.
# DM_SCALE_SIZES and DM_SCALE_SERVED (50000) change the sizes. The base tree loads 50,000 entries in about 45 s: sizes from
# DM_SCALE_SLOW (50000) up run there in the first round only, and sizes
# above DM_SCALE_BASE_MAX (50000) not at all.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
base=${DM_SCALE_BASE:-80216cc}
parts=" ${DM_SCALE_PARTS:-scale attack memory} "
attackN=${DM_SCALE_ATTACK:-40000}
many=${DM_SCALE_MANY:-100000}
rounds=${DM_SCALE_ROUNDS:-3}
slow=${DM_SCALE_SLOW:-50000}
baseMax=${DM_SCALE_BASE_MAX:-50000}
calls=${DM_SCALE_CALLS:-2000}
read -ra sizes <<< "${DM_SCALE_SIZES:-5000 10000 20000 50000 100000}"
served=${DM_SCALE_SERVED:-50000}
build=${GW_BENCH_BUILD:-$src/build-bench-dm}
oldRoot=${DM_SCALE_OLD_BUILD:-$src/build-bench-dm-old}
targets=(dm_scale_bench dmbus_plugin dmbus_sysbus)

memBytes=${DM_SCALE_MEMORY_BYTES:-25165824}
memRounds=${DM_SCALE_MEMORY_ROUNDS:-5}
value() {  # key, file of key=value lines: the median of the key's values
  tr ' ' '\n' < "$2" | awk -F= -v k="$1" '$1 == k { print $2 }' | sort -g |
    awk '{ a[NR] = $1 } END { if (!NR) print "-"; else print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

if [[ $parts != *" scale "* && $parts != *" attack "* ]]; then
  . "$src/bench/sysbus_common.sh" dm_scale_bench
  memBin=$bin
else
# The base tree first: its sources, with this benchmark's driver copied in.
baseHash=$(git -C "$src" rev-parse --verify "$base^{commit}")
if [ "$(cat "$oldRoot/commit" 2>/dev/null)" != "$baseHash" ]; then
  rm -rf "$oldRoot"
  mkdir -p "$oldRoot/src"
  git -C "$src" archive "$baseHash" | tar -x -C "$oldRoot/src"
  echo "$baseHash" > "$oldRoot/commit"
fi
cp "$src"/bench/dm_scale_bench.{cpp,cmake} "$src/bench/bench_bus.h" "$oldRoot/src/bench/"
cmake -S "$oldRoot/src" -B "$oldRoot/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON \
  -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build "$oldRoot/build" --target "${targets[@]}" >/dev/null
# This tree, the work directory, the processes stopped on exit.
. "$src/bench/sysbus_common.sh" "${targets[@]}"
declare -A bin=([after]=$bin [before]=$oldRoot/build/bin)
memBin=${bin[after]}

for n in "${sizes[@]}"; do
  "$src/bench/gen_dm_scale.py" params "$n" > "$work/params$n.odl"
  "$src/bench/gen_dm_scale.py" objects "$n" > "$work/objects$n.odl"
done
"$src/bench/gen_dm_scale.py" served "$served" "$served" "$many" > "$work/served.odl"
printf 'object Inc\nend\n' > "$work/two.odl"
for n in "$attackN" "$((attackN * 2))"; do
  "$src/bench/gen_dm_scale.py" includes "$n" > "$work/includes$n.odl"
done
for kind in names indexes; do
  for how in chosen ordinary; do
    "${bin[after]}/dm_scale_bench" "$kind" "$how" "$attackN" > "$work/$kind-$how.odl"
  done
done

# Each tree's router and host, the host serving the generated model.
for tree in after before; do
  export DMBUS_SYSTEM=$work/$tree.sock
  "${bin[$tree]}/dmbus_sysbus" -f > "$work/$tree.router.log" 2>&1 &
  pids+=("$!")
  wait_for "$DMBUS_SYSTEM"
  "${bin[$tree]}/dmbus_plugin" -f -c "$work/served.odl" > "$work/$tree.host.log" 2>&1 &
  pids+=("$!")
done
for tree in after before; do
  export DMBUS_SYSTEM=$work/$tree.sock
  ok=
  for _ in $(seq 600); do
    if "${bin[$tree]}/dm_scale_bench" get Small P1 1 > /dev/null 2>&1; then ok=1; break; fi
    sleep 0.5
  done
  [ -n "$ok" ] || { echo "the $tree host does not answer; see $work/$tree.host.log" >&2; exit 1; }
done
fi

if [[ $parts == *" memory "* ]]; then
  shapes=(blank comments sets values)
  for kind in "${shapes[@]}"; do
    "$src/bench/gen_dm_scale.py" "$kind" "$memBytes" > "$work/mem-$kind.odl"
  done
  for r in $(seq "$memRounds"); do
    for kind in "${shapes[@]}"; do
      "$memBin/dm_scale_bench" load "$work/mem-$kind.odl" >> "$work/mem.$kind"
    done
  done
  echo "== memory of a load against its bytes (median of $memRounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg))"
  printf "%-18s %10s %12s %8s %14s %8s  %s\n" definition bytes "peak RSS MiB" x "peak space MiB" x target
  for kind in "${shapes[@]}"; do
    f=$work/mem-$kind.odl
    awk -v k="$kind" -v s="$(stat -c %s "$f")" -v p="$(value rss_peak_kb "$work/mem.$kind")" \
        -v r0="$(value rss_before_kb "$work/mem.$kind")" -v vp="$(value vm_peak_kb "$work/mem.$kind")" \
        -v v0="$(value vm_before_kb "$work/mem.$kind")" 'BEGIN {
      rss = (p - r0) * 1024; vm = (vp - v0) * 1024
      printf "%-18s %10d %12.1f %7.2fx %14.1f %7.2fx  at most 8x\n", k, s, rss / 1048576, rss / s, vm / 1048576, vm / s }'
  done
  echo "(over the process before the load: what the load took at its peak, its model included)"
  echo
fi

for r in $(seq "$rounds"); do
  if [[ $parts == *" attack "* ]]; then
    for f in names-chosen names-ordinary indexes-chosen indexes-ordinary "includes$attackN" "includes$((attackN * 2))"; do
      "${bin[after]}/dm_scale_bench" load "$work/$f.odl" >> "$work/attack.$f"
    done
    for tree in after before; do
      "${bin[$tree]}/dm_scale_bench" create "$many" >> "$work/create.$tree"
      export DMBUS_SYSTEM=$work/$tree.sock
      "${bin[$tree]}/dm_scale_bench" find TFew.k9 "$calls" >> "$work/findfew.$tree"
      "${bin[$tree]}/dm_scale_bench" find "TMany.k$((many - 1))" "$((calls / 20))" >> "$work/findmany.$tree"
    done
  fi
  [[ $parts == *" scale "* ]] || continue
  for n in "${sizes[@]}"; do
    for kind in params objects; do
      for tree in after before; do
        if [ "$tree" = before ] && { [ "$n" -gt "$baseMax" ] || { [ "$n" -ge "$slow" ] && [ "$r" -gt 1 ]; }; }; then
          continue
        fi
        "${bin[$tree]}/dm_scale_bench" load "$work/$kind$n.odl" >> "$work/load.$tree.$kind$n"
      done
    done
  done
  for tree in after before; do
    export DMBUS_SYSTEM=$work/$tree.sock
    b=${bin[$tree]}/dm_scale_bench
    "$b" get Small P7 "$calls" >> "$work/get10.$tree"
    "$b" get Big "P$((served - 1))" "$calls" >> "$work/getbig.$tree"
    "$b" radd TSmall "$((calls / 4))" >> "$work/radd10.$tree"
    "$b" radd TBig "$((calls / 4))" >> "$work/raddbig.$tree"
    "$b" add 10 "$calls" >> "$work/add10.$tree"
    "$b" add "$served" "$calls" >> "$work/addbig.$tree"
  done
done

if [[ $parts == *" attack "* ]]; then
  echo "== against hostile input (median of $rounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg))"
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
  nc=$(value seconds "$work/attack.names-chosen"); no=$(value seconds "$work/attack.names-ordinary")
  ic=$(value seconds "$work/attack.indexes-chosen"); io=$(value seconds "$work/attack.indexes-ordinary")
  i1=$(value seconds "$work/attack.includes$attackN"); i2=$(value seconds "$work/attack.includes$((attackN * 2))")
  printf "%-52s %10s %10s %8s  %s\n" measure this other ratio target
  printf "%-52s %10.3f %10.3f %8s  %s\n" "$attackN chosen names / ordinary names (s)" "$nc" "$no" "$(ratio "$nc" "$no")" "at most 1.5x"
  printf "%-52s %10.3f %10.3f %8s  %s\n" "$attackN chosen indexes / ordinary indexes (s)" "$ic" "$io" "$(ratio "$ic" "$io")" "at most 1.5x"
  printf "%-52s %10.3f %10.3f %8s  %s\n" "$((attackN * 2)) includes / $attackN includes (s)" "$i2" "$i1" "$(ratio "$i2" "$i1")" "at most 2.5x, under 1 s"
  fm=$(value us_per_find "$work/findmany.after"); ff=$(value us_per_find "$work/findfew.after")
  printf "%-52s %10.1f %10.1f %8s  %s\n" "literal find among $many / among 10 (us)" "$fm" "$ff" "$(ratio "$fm" "$ff")" "at most 2x"
  printf "%-52s %10.1f %10.1f %8s\n" "  the same, $base (us)" "$(value us_per_find "$work/findmany.before")" "$(value us_per_find "$work/findfew.before")" "-"
  ca=$(value seconds "$work/create.after"); cb=$(value seconds "$work/create.before")
  printf "%-52s %10.3f %10.3f %8s  %s\n" "create $many instances, this tree / $base (s)" "$ca" "$cb" "$(ratio "$ca" "$cb")" "at most 1.1x"
  printf "%-52s %10.1f %10.1f %8s\n" "  memory of those instances (MiB)" "$(value rss_kb "$work/create.after" | awk '{ print $1 / 1024 }')" "$(value rss_kb "$work/create.before" | awk '{ print $1 / 1024 }')" "-"
  echo
fi
[[ $parts == *" scale "* ]] || exit 0
echo "== loads (seconds, median of $rounds rounds; base at $slow and above: 1 round)"
printf "%-24s %10s %10s %10s %9s %12s %12s\n" definition bytes before after speed-up "peak MiB" "loader MiB"
for kind in params objects; do
  for n in "${sizes[@]}"; do
    f=$work/$kind$n.odl
    a=$(value seconds "$work/load.after.$kind$n")
    b=$([ -s "$work/load.before.$kind$n" ] && value seconds "$work/load.before.$kind$n" || echo -)
    peak=$(value rss_peak_kb "$work/load.after.$kind$n")
    before=$(value rss_before_kb "$work/load.after.$kind$n")
    after=$(value rss_after_kb "$work/load.after.$kind$n")
    awk -v k="$kind $n" -v s="$(stat -c %s "$f")" -v a="$a" -v b="$b" -v p="$peak" -v r0="$before" -v r1="$after" 'BEGIN {
      x = (b == "-") ? "-" : sprintf("%.0fx", b / a)
      printf "%-24s %10d %10s %10.3f %9s %12.1f %12.1f\n", k, s, b, a, x, (p - r0) / 1024, (p - r1) / 1024 }'
  done
done
echo "(peak MiB: the load's peak over the empty model; loader MiB: peak over the loaded model, i.e. what the load held beside it)"
echo
echo "== routed and in-model calls (microseconds per call, median of $rounds rounds of $calls)"
printf "%-42s %10s %10s\n" call before after
row() {  # label, file stem, key
  printf "%-42s %10s %10s\n" "$1" "$(value "$3" "$work/$2.before")" "$(value "$3" "$work/$2.after")"
}
row "routed get, one parameter of 10" get10 us_per_get
row "routed get, one parameter of $served" getbig us_per_get
row "routed add, the 10th instance" radd10 us_per_add
row "routed add, the ${served}th instance" raddbig us_per_add
row "in-model add, the 10th instance" add10 us_per_add
row "in-model add, the ${served}th instance" addbig us_per_add
echo "targets: loads of 50,000 at least 40x faster and about 1 s or less, 100,000 within 2.5x of 50,000;"
echo "         the get among 50,000 within 1.5x of the get among 10; the 50,000th add within 2x of the 10th"
