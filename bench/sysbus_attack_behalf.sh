# behalf: sourced by run_sysbus_attack.sh (see its head). This tree's router
# ("after") beside BEHALF_BASE's (9ed6b08, "before"), built in
# BEHALF_BASE_TREE (/work/wt/behalf-base), each with the default budget of
# 64 MiB and this tree's example plug-in host; BEHALF_ROUNDS (5) rounds, the
# trees in turn, pinned as the base part is, medians:
#   uid 60001 holds 15 distinct subscriptions of Example.Counter.1 padded to
#   100 KB each (1.5 MB, below any fair share: 64 MiB / 32 users); then
#   BEHALF_USERS (30) uids each keep 2 gets of Example.Counter.1 padded to
#   BEHALF_BYTES (1,000,000) under way for BEHALF_SECONDS (10), while root
#   gets Example every 5 ms: whether uid 60001 was closed (target: never),
#   root's small get p50/p99 (target p99 <= 10 ms), the senders closed.
#   Then BEHALF_HONEST (150) uids, each with 4 distinct subscriptions of
#   Example.Counter.1 holding 90 % of budget / 150 together, started at once
#   (each connected, then all sent when a file appears): how many were
#   closed and how many subscriptions lost (target: none). The router's
#   peak RSS over both, beside its budget.
bbaseRev=${BEHALF_BASE:-9ed6b08}
bbaseTree=${BEHALF_BASE_TREE:-/work/wt/behalf-base}
baseTreeBuilt "$bbaseTree" "$bbaseRev" dmbus_sysbus
declare -A bbin=([after]=$bin [before]=$bbaseTree/build/release/bin)
brounds=${BEHALF_ROUNDS:-5}
bsecs=${BEHALF_SECONDS:-10}
busers=${BEHALF_USERS:-30}
bbytes=${BEHALF_BYTES:-1000000}
bhonest=${BEHALF_HONEST:-150}
bbudget=$((64 << 20))
bper=$((bbudget * 9 / 10 / bhonest / 4))   # each of an honest user's 4 subscriptions
bstats=$work/behalf.stats
bhAs() { local u=$1; shift; if [ "$(id -u)" = 0 ]; then setpriv --reuid="$u" --regid="$u" --clear-groups "$@"; else "$@"; fi; }
waitLine() {  # FILE TEXT: a line TEXT in FILE
  for _ in $(seq 1200); do grep -qs "^$2" "$1" && return 0; sleep 0.05; done
  echo "timed out waiting for $2 in $1" >&2
  exit 1
}
pinAll
echo "== behalf: $busers uids x 2 gets of $bbytes bytes under way beside uid 60001's 15 subscriptions of 100 KB;" \
     "$bhonest uids x 4 subscriptions of $bper bytes started together; $brounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$brounds"); do
  for tree in after before; do
    startRouterOf "${bbin[$tree]}" "bh-$tree"
    "${pinHost[@]}" "$bin/dmbus_plugin" -f -n example -c "$src/examples/example.odl" > "$work/bh-host.log" 2>&1 &
    host=$!
    pids+=("$host")
    "$bin/sysbus_bench" served-after Example 30 > /dev/null
    resetPeak "$router"
    # Many uids keeping large gets under way beside a user within its share.
    rm -f "$work"/bh-*.out
    bhAs 60001 "${pinClients[@]}" "$bin/sysbus_bench" padded-subs Example.Counter.1 15 100000 $((bsecs + 3)) - \
      > "$work/bh-holder.out" 2>&1 &
    holder=$!
    pids+=("$holder")
    waitLine "$work/bh-holder.out" READY
    senders=()
    for u in $(seq "$busers"); do
      bhAs $((61000 + u)) "${pinClients[@]}" "$bin/sysbus_bench" padded-gets Example.Counter.1 2 "$bbytes" "$bsecs" \
        > "$work/bh-get.$u.out" 2>&1 &
      senders+=($!)
      pids+=($!)
    done
    for u in $(seq "$busers"); do waitLine "$work/bh-get.$u.out" READY; done
    "${pinClients[@]}" "$bin/sysbus_bench" probe Example 0 "$bsecs" 5 10000 > "$work/bh-root.out" || true
    wait "${senders[@]}" "$holder" || true
    read -r hclosed hlost < <(tail -1 "$work/bh-holder.out")
    read -r rn rt r50 r99 rmax < "$work/bh-root.out"
    sclosed=0
    for u in $(seq "$busers"); do
      read -r c _ < <(tail -1 "$work/bh-get.$u.out")
      sclosed=$((sclosed + c))
    done
    # Honest users at 90 % of their share, started together.
    rm -f "$work/bh-start"
    honest=()
    for u in $(seq "$bhonest"); do
      bhAs $((62000 + u)) "${pinClients[@]}" "$bin/sysbus_bench" padded-subs Example.Counter.1 4 "$bper" "$bsecs" \
        "$work/bh-start" > "$work/bh-sub.$u.out" 2>&1 &
      honest+=($!)
      pids+=($!)
    done
    for u in $(seq "$bhonest"); do waitLine "$work/bh-sub.$u.out" CONNECTED; done
    touch "$work/bh-start"
    wait "${honest[@]}" || true
    uclosed=0 ulost=0
    for u in $(seq "$bhonest"); do
      read -r c l < <(tail -1 "$work/bh-sub.$u.out")
      uclosed=$((uclosed + c)) ulost=$((ulost + l))
    done
    peak=$(hwmKiB "$router")
    echo "behalf $tree $round $hclosed $hlost $rn $rt $r50 $r99 $rmax $sclosed $uclosed $ulost $peak" >> "$bstats"
    printf '%-6s round %s: uid 60001 closed %s (%s of 15 subscriptions lost); root get p50 %s p99 %s max %s ms (%s calls, %s timed out); senders closed %s of %s; honest users closed %s of %s (%s subscriptions lost); router peak %s KiB\n' \
      "$tree" "$round" "$hclosed" "$hlost" "$r50" "$r99" "$rmax" "$rn" "$rt" "$sclosed" "$busers" "$uclosed" \
      "$bhonest" "$ulost" "$peak"
    stopAll "$host" "$router"
  done
done
python3 - "$bstats" "$busers" "$bhonest" "$bbudget" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
users, honest, budget = sys.argv[2], sys.argv[3], int(sys.argv[4])
med = lambda v: statistics.median(float(x) for x in v) if v else float("nan")
print(f"== behalf, medians of {len({r[2] for r in rows})} rounds (after / before); load now "
      f"{open('/proc/loadavg').read().split()[0]}")
def both(i):
    return [[r[i] for r in rows if r[1] == t] for t in ("after", "before")]
for name, i, target in (("uid 60001 closed (rounds)", 3, "target: never"),
                        ("root small get p50 ms", 7, ""), ("root small get p99 ms", 8, "target <= 10"),
                        ("root small get max ms", 9, ""),
                        (f"senders closed of {users}", 10, ""),
                        (f"honest uids closed of {honest}", 11, "target: none"),
                        ("honest subscriptions lost", 12, "target: none"),
                        ("router peak RSS MiB", 13, f"budget {budget / 1048576:.0f} MiB")):
    a, b = both(i)
    if i == 13:
        a, b = [float(x) / 1024 for x in a], [float(x) / 1024 for x in b]
    if i == 3:
        print(f"{name:30}: {sum(int(x) for x in a):10d} / {sum(int(x) for x in b):10d} of {len(a)}  {target}")
        continue
    print(f"{name:30}: {med(a):10.2f} / {med(b):10.2f}  {target}")
PY
