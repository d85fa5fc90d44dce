# nonreader: sourced by run_sysbus_attack.sh (see its head). uid 65534 makes
# NR_CALLS (300) Properties.Get of /Test/Big's Blob, set to NR_BYTES
# (500,000) bytes, all at once over NR_CONNS (3) connections (the daemon lets
# one connection wait for 128 answers), and never reads an answer.
# Meanwhile root's Properties.Get of /Test's Str through the bridge, back to
# back for NR_SECONDS (10): its rate beside its rate without the non-reader
# just before, the bridge's and the dbus-daemon's peak RSS. This tree
# ("after") beside NR_BASE (9ed6b08, "before"; NR_TREES picks them), built
# in NR_BASE_TREE ($build/nonreader-base), each with its own private
# dbus-daemon, router, plug-in host and dmbus_bridge; NR_ROUNDS (5) rounds,
# the trees in turn, pinned as the base part is, medians. Each with the
# dbus-daemon's own limits and with those docs/deploy.md gives
# (NR_GUIDE_LIMITS: max_incoming_bytes 16 MiB; other <limit> elements may be
# given there to see what each does).
nrRev=${NR_BASE:-9ed6b08}
nrTree=${NR_BASE_TREE:-$build/nonreader-base}
nrTrees=${NR_TREES:-after before}
. "$src/bench/sysbus_bridge_stack.sh"
[[ " $nrTrees " != *" before "* ]] || bridgeBase "$nrTree" "$nrRev"
declare -A nrBin=([after]=$bin [before]=$nrTree/build/release/bin)
declare -A nrSrc=([after]=$src [before]=$nrTree)
nrRounds=${NR_ROUNDS:-5}
nrSecs=${NR_SECONDS:-10}
nrCalls=${NR_CALLS:-300}
nrConns=${NR_CONNS:-3}
nrBytes=${NR_BYTES:-500000}
nrLimits=${NR_GUIDE_LIMITS:-'<limit name="max_incoming_bytes">16777216</limit>'}
nrStats=$work/nonreader.stats
nrTool=$bin/bridge_dbus_flood
nrAs() { local u=$1; shift; if [ "$(id -u)" = 0 ]; then setpriv --reuid="$u" --regid="$u" --clear-groups "$@"; else "$@"; fi; }
# TREE's stack in its own directory, its dbus-daemon configured as CONFIG
# (default or guide), Blob set to NR_BYTES; sets $nrDaemon $router $host
# $nrBridge and the D-Bus address $nrBus.
nrStart() {
  local tree=$1 d=$work/nr-$1 limit=""
  [ "$2" = default ] || limit=$nrLimits
  bridgeDbus "$d" "$limit"
  nrDaemon=$stackDaemon
  nrBus=$stackBus
  bridgeStack "${nrBin[$tree]}" "${nrSrc[$tree]}" "$d"
  nrBridge=$stackBridge
  for _ in $(seq 400); do
    "$nrTool" calls "$nrBus" 1 set "$nrBytes" 2> /dev/null | grep -q "^1 return" && return 0
    sleep 0.05
  done
  echo "nonreader: the $tree bridge does not answer" >&2
  exit 1
}
nrProbe() { "${pinClients[@]}" "$nrTool" probe "$nrBus" "$nrSecs" || true; }
pinAll
echo "== nonreader: uid 65534's $nrCalls Gets of $nrBytes bytes through the bridge over $nrConns connections, never read, $nrRounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$nrRounds"); do
  for config in default guide; do
    for tree in $nrTrees; do
      nrStart "$tree" "$config"
      read -r qn q50 q99 _ < <(nrProbe)
      resetPeak "$nrBridge"
      resetPeak "$nrDaemon"
      unreaders=()
      for conn in $(seq "$nrConns"); do
        rm -f "$work/nr-unread$conn.out"
        nrAs 65534 "${pinClients[@]}" "$nrTool" unread "$nrBus" $((nrCalls / nrConns)) > "$work/nr-unread$conn.out" 2>&1 &
        unreaders+=("$!")
        pids+=("$!")
      done
      for conn in $(seq "$nrConns"); do
        for _ in $(seq 1200); do grep -qs "^sent " "$work/nr-unread$conn.out" && break; sleep 0.05; done
      done
      read -r fn f50 f99 fmax < <(nrProbe)
      bridgePeak=$(hwmKiB "$nrBridge")
      daemonPeak=$(hwmKiB "$nrDaemon")
      refused=$(grep -c "(uid 65534) refused" "$work/nr-$tree/bridge.log" || true)
      echo "$config $tree $round $qn $fn $f50 $f99 $fmax $bridgePeak $daemonPeak $refused" >> "$nrStats"
      printf '%-7s %-6s round %s: root Get quiet %s calls p99 %s ms, with the non-reader %s calls p50 %s p99 %s max %s ms; bridge peak %s KiB, dbus-daemon peak %s KiB\n' \
        "$config" "$tree" "$round" "$qn" "$q99" "$fn" "$f50" "$f99" "$fmax" "$bridgePeak" "$daemonPeak"
      stopAll "${unreaders[@]}" "$nrBridge" "$host" "$router" "$nrDaemon"
    done
  done
done
python3 - "$nrStats" "$nrSecs" "$nrLimits" <<'PY'
import statistics, sys
allRows = [l.split() for l in open(sys.argv[1])]
secs = float(sys.argv[2])
num = lambda x: float("nan") if x == "-" else float(x)
for config, words in (("default", "the dbus-daemon's default limits"),
                      ("guide", f"the limits {sys.argv[3]}")):
  rows = [r for r in allRows if r[0] == config]
  trees = [t for t in ("after", "before") if any(r[1] == t for r in rows)]
  print(f"== nonreader with {words}, medians of {len({r[2] for r in rows})} rounds ({' / '.join(trees)})")
  for name, f, target in (
          ("root Get/s without the non-reader", lambda r: num(r[3]) / secs, ""),
          ("root Get/s with it", lambda r: num(r[4]) / secs, ""),
          ("  share of its rate without", lambda r: num(r[4]) / max(num(r[3]), 1), ">= 0.80"),
          ("root Get p99 ms with it", lambda r: num(r[6]), ""),
          ("bridge peak RSS, MiB", lambda r: num(r[8]) / 1024, "<= 32"),
          ("dbus-daemon peak RSS, MiB", lambda r: num(r[9]) / 1024, "")):
      cols = [statistics.median(f(r) for r in rows if r[1] == t) for t in trees]
      print(f"{name:40}: " + " / ".join(f"{c:10.2f}" for c in cols) + f"  {target}")
PY
