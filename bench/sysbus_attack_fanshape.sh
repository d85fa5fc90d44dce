# fanshape: sourced by run_sysbus_attack.sh (see its head). This tree alone,
# with the example plug-in's host, FANSHAPE_ROUNDS (5) rounds, pinned as the
# base part is:
#   FANSHAPE_USERS (60) uids, each with FANSHAPE_CONNS (16) connections of
#   FANSHAPE_PER (32) subscriptions of the whole of Example.Counter (value
#   changes, additions and deletions), each following the instances from
#   index 1000 on and their Value. Root adds FANSHAPE_INSTANCES (300)
#   counters as fast as they are answered, then sets Value, Step and Name of
#   each in turn, one request each, until FANSHAPE_SECONDS (10) are over.
#   Meanwhile root's small get of Example every 5 ms (p99) and root's sets of
#   Example.Counter.1.Step, each timed until its own subscription's
#   notification (p99). Then root's get of the counters: how many
#   subscriptions end with that tree (each reads for at most 120 s); and the
#   most notifications one pass of the router's fan-out sent, from its trace
#   at the information level.
# Printed: the medians of the p99s, the most in any pass of any round, and
# the fewest subscriptions with the last tree in any round.
shrounds=${FANSHAPE_ROUNDS:-5}
shusers=${FANSHAPE_USERS:-60}
shconns=${FANSHAPE_CONNS:-16}
shper=${FANSHAPE_PER:-32}
shcount=${FANSHAPE_INSTANCES:-300}
shsecs=${FANSHAPE_SECONDS:-10}
shstats=$work/fanshape.stats
shAs() { local u=$1; shift; if [ "$(id -u)" = 0 ]; then setpriv --reuid="$u" --regid="$u" --clear-groups "$@"; else "$@"; fi; }
pinAll
echo "== fanshape: $shusers uids x $((shconns * shper)) subscriptions of Example.Counter, root adding $shcount counters then setting three parameters a request, $shrounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$shrounds"); do
  rm -f "$work/shape-tree"
  # The information level: the most notifications a pass sent, as it grows.
  startRouterOf "$bin" shape --verbose 400
  startExampleHost "$bin" shape
  subs=()
  for u in $(seq "$shusers"); do
    shAs $((20000 + u)) "${pinClients[@]}" "$bin/sysbus_bench" shape-subscribers Example.Counter 1000 \
      "$shconns" "$shper" "$work/shape-tree" 120 > "$work/shape-sub.$u" 2>&1 &
    subs+=($!)
    pids+=($!)
  done
  for u in $(seq "$shusers"); do waitReady "$work/shape-sub.$u"; done
  "${pinClients[@]}" "$bin/sysbus_bench" shape-changes Example.Counter 1000 "$shcount" "$shsecs" \
    > "$work/shape-changes" 2>&1 &
  changes=$!
  pids+=("$changes")
  "${pinClients[@]}" "$bin/sysbus_bench" probe Example 0 "$shsecs" 5 10000 > "$work/shape-get" &
  probeGet=$!
  "${pinClients[@]}" "$bin/sysbus_bench" set-notify Example.Counter.1 Step "$shsecs" > "$work/shape-notify" || true
  wait "$probeGet" "$changes" || true
  read -r adds sets failed < <(tail -1 "$work/shape-changes")
  read -r gn gt g50 g99 gmax < "$work/shape-get"
  read -r nn nt n50 n99 nmax < "$work/shape-notify" || { nn=0; nt=-; n50=-; n99=-; nmax=-; }
  "$bin/sysbus_bench" tree Example.Counter 1000 > "$work/shape-tree.tmp"
  mv "$work/shape-tree.tmp" "$work/shape-tree"
  wait "${subs[@]}" || true
  ok=0 total=0
  for u in $(seq "$shusers"); do
    read -r _ k t < <(grep LAST "$work/shape-sub.$u" || echo "LAST 0 $((shconns * shper))")
    ok=$((ok + k)) total=$((total + t))
  done
  most=$(grep -o 'Most notifications sent in one pass of the fan-out: [0-9]*' "$work/shape.router.log" | tail -1 |
    awk '{ print $NF }')
  most=${most:-0}
  echo "shape $round $adds $sets $failed $gn $gt $g99 $gmax $nn $nt $n99 $nmax $most $ok $total" >> "$shstats"
  printf 'round %s: %s counters added, %s sets (%s failed); root get p99 %s ms (%s calls, %s timed out); root set -> own notification p99 %s ms (%s, %s unheard); most notifications in one pass %s; last tree %s of %s\n' \
    "$round" "$adds" "$sets" "$failed" "$g99" "$gn" "$gt" "$n99" "$nn" "$nt" "$most" "$ok" "$total"
  stopAll "${subs[@]}" "$host" "$router"
done
python3 - "$shstats" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
num = lambda x: float("inf") if x == "-" else float(x)
print(f"== fanshape, {len(rows)} rounds (medians of the p99s, the worst of the rest)")
print(f"fanshape: root get p99 {statistics.median(num(r[7]) for r in rows):.2f} ms (target <= 20)")
print(f"fanshape: root set->notification p99 {statistics.median(num(r[11]) for r in rows):.2f} ms (target <= 50)")
print(f"fanshape: most notifications in one pass {max(int(r[13]) for r in rows)} (target <= 512)")
print(f"fanshape: subscribers with the last tree {min(int(r[14]) for r in rows)} of {rows[0][15]} (target: all)")
PY
