# fanout: sourced by run_sysbus_attack.sh (see its head). This tree ("after")
# beside FANOUT_BASE (65aaf89, "before"), built in FANOUT_BASE_TREE
# (/work/wt/fanout-base), each with its own router and example plug-in host,
# the clients being this tree's driver; FANOUT_ROUNDS (5) rounds, the trees in
# turn, pinned as the base part is, medians:
#   FANOUT_USERS (60) uids, each with FANOUT_CONNS (16) connections of
#   FANOUT_PER (32) subscriptions to value changes of Example.Counter.1 (the
#   bound of 512; one more is refused), reading what comes; uid 65534 calls
#   Example.Counter.1.increment 32 at a time (its share of the host parks the
#   rest) for FANOUT_SECONDS (10). Meanwhile root's small get of Example every
#   5 ms (p99) and root's sets of Example.Counter.1.Step, each timed until its
#   own subscription's notification (p50, p99). Then every subscriber reads
#   until it heard of the counter's last value (at most 120 s): how many did;
#   and the host's RSS idle, at its peak and FANOUT_SETTLE (10) s after the
#   uids left. The router's CPU (user + system) from the increments' start
#   until every subscriber heard the last value, over the notifications the
#   subscribers heard meanwhile: its CPU per notification delivered. Then the
#   same subscriptions held by one uid (uid 20001 on every connection, the
#   router's -u and -S raised for it): its CPU per notification delivered
#   alone (FANOUT_LAYOUTS, "spread one", picks them).
fbaseRev=${FANOUT_BASE:-65aaf89}
fbaseTree=${FANOUT_BASE_TREE:-/work/wt/fanout-base}
baseTreeBuilt "$fbaseTree" "$fbaseRev" dmbus_sysbus dmbus_plugin dmbus_example
declare -A fbin=([after]=$bin [before]=$fbaseTree/build/release/bin)
frounds=${FANOUT_ROUNDS:-5}
fusers=${FANOUT_USERS:-60}
fconns=${FANOUT_CONNS:-16}
fper=${FANOUT_PER:-32}
fsecs=${FANOUT_SECONDS:-10}
fsettle=${FANOUT_SETTLE:-10}
flayouts=${FANOUT_LAYOUTS:-spread one}
fstats=$work/fanout.stats
fanAs() { local u=$1; shift; if [ "$(id -u)" = 0 ]; then setpriv --reuid="$u" --regid="$u" --clear-groups "$@"; else "$@"; fi; }
fanRss() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }
# utime + stime of a process, in clock ticks.
cpuTicks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
tick=$(getconf CLK_TCK)
pinAll
echo "== fanout: $fusers uids x $((fconns * fper)) subscriptions of Example.Counter.1, $frounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$frounds"); do
 for layout in $flayouts; do
  for tree in after before; do
    rm -f "$work/fan-final"
    ropts=()
    [ "$layout" = spread ] || ropts=(-u 4096 -S 65536)
    startRouterOf "${fbin[$tree]}" "fan-$tree" "${ropts[@]}"
    startExampleHost "${fbin[$tree]}" "fan-$tree"
    hostIdle=$(fanRss "$host")
    resetPeak "$host"
    subs=()
    for u in $(seq "$fusers"); do
      uid=$((20000 + u))
      [ "$layout" = spread ] || uid=20001
      fanAs "$uid" "${pinClients[@]}" "$bin/sysbus_bench" fan-subscribers Example.Counter.1 Value \
        "$fconns" "$fper" "$work/fan-final" 120 > "$work/fan-sub.$u" 2>&1 &
      subs+=($!)
      pids+=($!)
    done
    for u in $(seq "$fusers"); do waitReady "$work/fan-sub.$u"; done
    refused=-
    if [ "$layout" = spread ]; then
      # One more of the first uid is refused.
      fanAs 20001 "$bin/sysbus_bench" hold-subs Example.Counter.1 1 > "$work/fan-extra" 2>&1 &
      extra=$!
      pids+=("$extra")
      waitReady "$work/fan-extra"
      read -r _ _ refused < <(head -1 "$work/fan-extra")
      stopAll "$extra"
    fi
    cpu0=$(cpuTicks "$router")
    fanAs 65534 "${pinClients[@]}" "$bin/sysbus_bench" sub-attack Example.Counter.1 increment 0 1 "$fsecs" \
      > "$work/fan-trigger" 2>&1 &
    trigger=$!
    pids+=("$trigger")
    waitReady "$work/fan-trigger"
    "${pinClients[@]}" "$bin/sysbus_bench" probe Example 0 "$fsecs" 5 10000 > "$work/fan-get" &
    probeGet=$!
    "${pinClients[@]}" "$bin/sysbus_bench" set-notify Example.Counter.1 Step "$fsecs" > "$work/fan-notify" || true
    wait "$probeGet" "$trigger" || true
    read -r _ rate < <(tail -1 "$work/fan-trigger")
    read -r gn gt g50 g99 gmax < "$work/fan-get"
    read -r nn nt n50 n99 nmax < "$work/fan-notify" || { nn=0; nt=-; n50=-; n99=-; nmax=-; }
    "$bin/sysbus_bench" value Example.Counter.1 Value > "$work/fan-final.tmp"
    mv "$work/fan-final.tmp" "$work/fan-final"
    wait "${subs[@]}" || true
    cpu1=$(cpuTicks "$router")
    ok=0 total=0 heard=0
    for u in $(seq "$fusers"); do
      read -r _ k t h < <(grep LAST "$work/fan-sub.$u" || echo "LAST 0 $((fconns * fper)) 0")
      ok=$((ok + k)) total=$((total + t)) heard=$((heard + ${h:-0}))
    done
    # Microseconds of the router's CPU per notification heard.
    usPer=$(awk -v c=$((cpu1 - cpu0)) -v t="$tick" -v n="$heard" 'BEGIN { printf "%.2f", n ? c * 1e6 / t / n : -1 }')
    sleep "$fsettle"
    hostAfter=$(fanRss "$host")
    hostPeak=$(hwmKiB "$host")
    echo "fan $tree $round $refused $rate $gn $gt $g99 $gmax $nn $nt $n50 $n99 $nmax $ok $total $hostIdle $hostPeak $hostAfter $layout $heard $usPer" \
      >> "$fstats"
    printf '%-6s %-6s round %s: %s increments/s; root get p99 %s ms (%s calls); root set -> own notification p50 %s p99 %s ms (%s, %s unheard); last value %s of %s; %s notifications heard, router CPU %s us each; host RSS idle %s peak %s after %s KiB\n' \
      "$tree" "$layout" "$round" "$rate" "$g99" "$gn" "$n50" "$n99" "$nn" "$nt" "$ok" "$total" "$heard" "$usPer" "$hostIdle" "$hostPeak" "$hostAfter"
    stopAll "$host" "$router"
  done
 done
done
python3 - "$fstats" "$fusers" <<'PY'
import collections, statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
cpu = collections.defaultdict(list)  # (tree, layout): us per notification heard, by round
for r in rows:
    cpu[(r[1], r[19])].append(float(r[21]))
rows = [r for r in rows if r[19] == "spread"]
num = lambda x: float("inf") if x == "-" else float(x)
med = lambda v: statistics.median(num(x) for x in v) if v else float("nan")
print(f"== fanout, medians of {len({r[2] for r in rows})} rounds (after / before)")
def both(i):
    return [[r[i] for r in rows if r[1] == t] for t in ("after", "before")]
for name, i, target in (("root small get p99 ms", 7, "<= 20"), ("root set -> own notification p50 ms", 11, ""),
                        ("root set -> own notification p99 ms", 12, "<= 50"), ("increments/s", 4, "")):
    a, b = both(i)
    print(f"{name:38}: {med(a):10.2f} / {med(b):10.2f}  {target}")
for t in ("after", "before"):
    sel = [r for r in rows if r[1] == t]
    if sel:
        print(f"{t:6}: subscription past the bound refused in {sum(int(r[3]) for r in sel)} of {len(sel)}; "
              f"last value heard by {min(int(r[14]) for r in sel)} of {sel[0][15]} at worst; "
              f"host RSS idle {med([r[16] for r in sel]) / 1024:.1f} MiB, peak {med([r[17] for r in sel]) / 1024:.1f} MiB, "
              f"after {med([r[18] for r in sel]) / 1024:.1f} MiB (after - idle {med([int(r[18]) - int(r[16]) for r in sel]) / 1024:.2f} MiB, target <= 2)")
for layout, what in (("spread", f"{sys.argv[2]} uids"), ("one", "one uid")):
    a, b = cpu.get(("after", layout), []), cpu.get(("before", layout), [])
    if a and b:
        ma, mb = statistics.median(a), statistics.median(b)
        print(f"router CPU per notification delivered ({what}): {ma:.2f} us (65aaf89: {mb:.2f} us), "
              f"{ma / mb:.2f} x, target <= 1.2 x")
PY
