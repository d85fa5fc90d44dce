# frames: sourced by run_sysbus_attack.sh (see its head). This tree ("after")
# beside FRAMES_BASE (65aaf89, "before"), built in FRAMES_BASE_TREE
# (/work/wt/frames-base), each with its own router (the default budget of
# 64 MiB and frame clock of 5 s) and host (Big with 1,000 instances: whole-tree
# answers of about 100 KB), the clients being this tree's driver;
# FRAMES_ROUNDS (5) rounds, the trees in turn, pinned as the base part is,
# medians:
#   uid 65534 holds FRAMES_CONNS (256) connections, each with FRAMES_SENT
#   (300,000) bytes of a frame of FRAMES_ANNOUNCED (300,001: the router
#   gives a large frame the room it announces, so that a frame announced
#   much larger than it is sent counts more than it holds) that it never
#   finishes, opening each again as soon as the router closes it, for
#   FRAMES_SECONDS (20). Meanwhile root's connection with 3,000
#   subscriptions of Big, FRAMES_READERS (4) whole-tree readers of uid 60001
#   (one get after the other, each read to its end), and root's small get of
#   Big every 5 ms: its p50 and p99 (target p99 <= 10 ms), whether root's
#   subscriber and the readers were ever closed (target: never), the
#   readers' gets, the flooder's connections closed, the router's peak RSS.
#   Beside them root's small get p50/p99 for FRAMES_QUIET (5) seconds before
#   the flood, with the subscriber and the readers at work: what the machine
#   gives without the attack.
rbaseRev=${FRAMES_BASE:-65aaf89}
rbaseTree=${FRAMES_BASE_TREE:-/work/wt/frames-base}
baseTreeBuilt "$rbaseTree" "$rbaseRev" dmbus_sysbus sysbus_test_server
declare -A rbin=([after]=$bin [before]=$rbaseTree/build/release/bin)
rrounds=${FRAMES_ROUNDS:-5}
rconns=${FRAMES_CONNS:-256}
rsent=${FRAMES_SENT:-300000}
rannounced=${FRAMES_ANNOUNCED:-$((rsent + 1))}
rsecs=${FRAMES_SECONDS:-20}
rreaders=${FRAMES_READERS:-4}
rquiet=${FRAMES_QUIET:-5}
rstats=$work/frames.stats
frAs() { local u=$1; shift; if [ "$(id -u)" = 0 ]; then setpriv --reuid="$u" --regid="$u" --clear-groups "$@"; else "$@"; fi; }
pinAll
echo "== frames: uid 65534's $rconns connections holding $rsent bytes of a frame each, $rrounds rounds;" \
     "load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rrounds"); do
  for tree in after before; do
    startRouterOf "${rbin[$tree]}" "fr-$tree"
    rm -f "$work/fr-host.log"
    "${pinHost[@]}" "${rbin[$tree]}/sysbus_test_server" --app big --object Big --instances 1000 --quiet \
      > "$work/fr-host.log" 2>&1 &
    host=$!
    pids+=("$host")
    wait_for "$work/fr-host.log"
    "$bin/sysbus_bench" served-after Big 30 > /dev/null
    resetPeak "$router"
    "${pinClients[@]}" "$bin/sysbus_bench" hold-subs Big 3000 > "$work/fr-subs" 2>&1 &
    holder=$!
    pids+=("$holder")
    waitReady "$work/fr-subs"
    readers=()
    for i in $(seq "$rreaders"); do
      frAs 60001 "${pinClients[@]}" "$bin/sysbus_bench" tree-reader Big "$rsecs" > "$work/fr-reader.$i" 2>&1 &
      readers+=($!)
      pids+=($!)
    done
    for i in $(seq "$rreaders"); do waitReady "$work/fr-reader.$i"; done
    "${pinClients[@]}" "$bin/sysbus_bench" probe Big 0 "$rquiet" 5 10000 > "$work/fr-quiet" || true
    read -r _ _ q50 q99 _ < "$work/fr-quiet"
    frAs 65534 "${pinClients[@]}" "$bin/sysbus_bench" frame-flood "$rconns" "$rannounced" "$rsent" "$rsecs" \
      > "$work/fr-flood" 2>&1 &
    flood=$!
    pids+=("$flood")
    waitReady "$work/fr-flood"
    "${pinClients[@]}" "$bin/sysbus_bench" probe Big 0 "$rsecs" 5 10000 > "$work/fr-get" || true
    wait "$flood" "${readers[@]}" || true
    kept=0
    ! kill -0 "$holder" 2> /dev/null || kept=1
    gets=0 rclosed=0 stalled=0
    for i in $(seq "$rreaders"); do
      read -r g c s < <(tail -1 "$work/fr-reader.$i")
      gets=$((gets + g)) rclosed=$((rclosed + c)) stalled=$((stalled + s))
    done
    fclosed=$(tail -1 "$work/fr-flood")
    read -r gn gt g50 g99 gmax < "$work/fr-get"
    peak=$(hwmKiB "$router")
    echo "frames $tree $round $gn $gt $g50 $g99 $gmax $kept $gets $rclosed $stalled $fclosed $peak $q50 $q99" >> "$rstats"
    printf '%-6s round %s: root get p50 %s p99 %s max %s ms (%s calls, %s timed out; before the flood p50 %s p99 %s);' \
      "$tree" "$round" "$g50" "$g99" "$gmax" "$gn" "$gt" "$q50" "$q99"
    printf ' root subscriber kept %s;' "$kept"
    printf ' readers %s gets, %s closed, %s stalled; flooder closed %s times; router peak %s KiB\n' \
      "$gets" "$rclosed" "$stalled" "$fclosed" "$peak"
    stopAll "$holder" "$host" "$router"
  done
done
python3 - "$rstats" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
med = lambda v: statistics.median(float(x) for x in v) if v else float("nan")
print(f"== frames, medians of {len({r[2] for r in rows})} rounds (after / before); load now "
      f"{open('/proc/loadavg').read().split()[0]}")
def both(i):
    return [[r[i] for r in rows if r[1] == t] for t in ("after", "before")]
for name, i, target in (("root small get p50 ms", 5, ""), ("root small get p99 ms", 6, "<= 10"),
                        ("  the same before the flood: p50", 14, ""), ("  the same before the flood: p99", 15, ""),
                        ("root small get max ms", 7, ""), ("readers' whole-tree gets", 9, ""),
                        ("flooder's connections closed", 12, ""), ("router peak RSS MiB", 13, "")):
    a, b = both(i)
    if i == 13:
        a, b = [float(x) / 1024 for x in a], [float(x) / 1024 for x in b]
    print(f"{name:30}: {med(a):10.2f} / {med(b):10.2f}  {target}")
for t in ("after", "before"):
    sel = [r for r in rows if r[1] == t]
    if sel:
        print(f"{t:6}: root's subscriber closed in {sum(1 - int(r[8]) for r in sel)} of {len(sel)} rounds; "
              f"readers closed {sum(int(r[10]) for r in sel)} times, stalled {sum(int(r[11]) for r in sel)} "
              f"(target: never)")
PY
