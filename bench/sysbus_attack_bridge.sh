# bridgeflood: sourced by run_sysbus_attack.sh (see its head). This tree
# ("after") beside BRIDGE_BASE (9ed6b08, "before"), built in BRIDGE_BASE_TREE
# (/work/wt/base-9ed6b08), each with its own private dbus-daemon, router,
# plug-in host (the bridge tests' plug-in, as that tree has it) and
# dmbus_bridge; the callers are this tree's bridge_dbus_flood and the plain
# D-Bus service this tree's bridge_bench. BRIDGE_ROUNDS (5) rounds, the trees
# in turn, pinned as the base part is, medians:
#   root's D-Bus Properties.Get of /Test's Str through the bridge, back to
#   back for BRIDGE_SECONDS (5), and root's call of a plain D-Bus service on
#   the same dbus-daemon as long, without flood; then uid 65534 floods the
#   bridge as fast as the dbus-daemon takes it: a Properties.Set of /Test/Big's
#   Blob to a string of BRIDGE_SET_BYTES (4,000,000) and BRIDGE_BATCH (2,000)
#   Properties.Get, all wanting no answer, in turn; meanwhile root's Get
#   through the bridge, then root's call of the plain service (what the
#   dbus-daemon alone costs root under that flood). The router's peak RSS over
#   its idle RSS, and its refusals of requests made for uid 65534 (it refuses
#   one once 1 MiB of that user's requests wait in it: none refused means it
#   never held that much of them when one came); the bridge's peak RSS and
#   its RSS 2 s after the flood.
#   Then, on a dbus-daemon alone, a service that reads and drops every message
#   (bridge_bench plain) in the bridge's name, flooded alike while root calls
#   its echo back to back: what root keeps of its rate, and the time the flood
#   adds to each of its calls, when the flooded service itself costs nothing
#   (the dbus-daemon's own part of what the bridge's figures show).
# Each with the dbus-daemon's own limits (its default of 127 MiB of one
# connection's messages under way in it: a flooder's bytes queue there in
# front of root's call) and with max_incoming_bytes at BRIDGE_DAEMON_INCOMING
# (1 MiB), which bounds that queue, or with the <limit> elements
# BRIDGE_DAEMON_LIMITS gives instead.
bfRev=${BRIDGE_BASE:-9ed6b08}
bfTree=${BRIDGE_BASE_TREE:-/work/wt/base-$bfRev}
. "$src/bench/sysbus_bridge_stack.sh"
bridgeBase "$bfTree" "$bfRev"
declare -A bfBin=([after]=$bin [before]=$bfTree/build/release/bin)
declare -A bfSrc=([after]=$src [before]=$bfTree)
bfRounds=${BRIDGE_ROUNDS:-5}
bfSecs=${BRIDGE_SECONDS:-5}
bfSetBytes=${BRIDGE_SET_BYTES:-4000000}
bfBatch=${BRIDGE_BATCH:-2000}
bfIncoming=${BRIDGE_DAEMON_INCOMING:-1048576}
bfLimits=${BRIDGE_DAEMON_LIMITS:-<limit name=\"max_incoming_bytes\">$bfIncoming</limit>}
bfStats=$work/bridgeflood.stats
bfFlood=$bin/bridge_dbus_flood
bfRss() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }
# A dbus-daemon in DIR configured as CONFIG (default or limited); sets
# $bfDaemon and the D-Bus address $bfBus.
bfStartDaemon() {
  local limit=""
  [ "$2" = default ] || limit=$bfLimits
  bridgeDbus "$1" "$limit"
  bfDaemon=$stackDaemon
  bfBus=$stackBus
}
# TREE's stack in its own directory, its dbus-daemon configured as CONFIG
# (default or limited); sets $bfDaemon $router $host $bfBridge $bfPlain and the
# D-Bus address $bfBus.
bfStart() {
  local tree=$1 d=$work/bf-$1
  bfStartDaemon "$d" "$2"
  bridgeStack "${bfBin[$tree]}" "${bfSrc[$tree]}" "$d"
  bfBridge=$stackBridge
  "${pinClients[@]}" "$bin/bridge_bench" plain "$bfBus" > "$d/plain.log" 2>&1 &
  bfPlain=$!
  pids+=("$bfPlain")
  wait_for "$d/plain.log"
  for _ in $(seq 400); do
    dbus-send --session --print-reply --dest=com.tevrano.dm /Test org.freedesktop.DBus.Properties.Get \
      string:com.tevrano.dm.Test string:Str > /dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "bridgeflood: the $tree bridge does not answer" >&2
  exit 1
}
# The dbus-daemon alone, configured as CONFIG, and the dropping service in the
# bridge's name; sets $bfDaemon $bfPlain and $bfBus.
bfStartIdeal() {
  local d=$work/bf-ideal
  bfStartDaemon "$d" "$1"
  "${pinClients[@]}" "$bin/bridge_bench" plain "$bfBus" com.tevrano.dm > "$d/plain.log" 2>&1 &
  bfPlain=$!
  pids+=("$bfPlain")
  waitReady "$d/plain.log"
}
# "CALLS P50 P99 MAX" of root's Get through the bridge, or (with a
# destination) of its call of the plain service.
bfProbe() { "${pinClients[@]}" "$bfFlood" probe "$bfBus" "$bfSecs" "$@" || true; }
pinAll
echo "== bridgeflood: uid 65534's no-reply sets of $bfSetBytes bytes and batches of $bfBatch no-reply gets through the bridge, $bfRounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$bfRounds"); do
  for config in default limited; do
  for tree in after before; do
    bfStart "$tree" "$config"
    read -r qn q50 q99 qmax < <(bfProbe)
    read -r pqn pq50 pq99 pqmax < <(bfProbe org.bench.Plain)
    routerIdle=$(bfRss "$router")
    resetPeak "$router"
    resetPeak "$bfBridge"
    rm -f "$work/bf-flood.out"
    "${other[@]}" "${pinClients[@]}" "$bfFlood" flood "$bfBus" $((2 * bfSecs + 1)) "$bfSetBytes" "$bfBatch" \
      > "$work/bf-flood.out" 2>&1 &
    flooder=$!
    pids+=("$flooder")
    waitReady "$work/bf-flood.out"
    read -r fn f50 f99 fmax < <(bfProbe)
    read -r pfn pf50 pf99 pfmax < <(bfProbe org.bench.Plain)
    wait "$flooder" || true
    read -r _ sets _ gets < <(tail -1 "$work/bf-flood.out")
    routerPeak=$(hwmKiB "$router")
    bridgePeak=$(hwmKiB "$bfBridge")
    # The bridge gives its heap back once it was quiet for a second.
    sleep 2
    bridgeAfter=$(bfRss "$bfBridge")
    # Each refusal said in full, or counted in a later line.
    refused=$(awk '/made for uid 65534 refused/ { n++ }
                   /uid 65534: [0-9]+ more requests on its behalf refused/ { for (i = 1; i < NF; i++) if ($i == "more") n += $(i - 1) }
                   END { print n + 0 }' "$work/bf-$tree/router.log")
    [ "$tree" = after ] || refused=-
    echo "$config $tree $round $qn $q50 $q99 $pqn $pq50 $pq99 $fn $f50 $f99 $fmax $pfn $pf50 $pf99 $routerIdle $routerPeak $bridgePeak $refused $sets $gets $bridgeAfter" \
      >> "$bfStats"
    printf '%-7s %-6s round %s: root Get quiet %s calls p99 %s ms, flood %s calls p50 %s p99 %s max %s ms; plain service quiet %s, flood %s calls p99 %s ms; router RSS idle %s peak %s KiB, on-behalf refusals %s; bridge peak %s KiB; flood %s sets %s gets\n' \
      "$config" "$tree" "$round" "$qn" "$q99" "$fn" "$f50" "$f99" "$fmax" "$pqn" "$pfn" "$pf99" "$routerIdle" "$routerPeak" "$refused" \
      "$bridgePeak" "$sets" "$gets"
    stopAll "$bfPlain" "$bfBridge" "$host" "$router" "$bfDaemon"
  done
  bfStartIdeal "$config"
  read -r qn q50 q99 qmax < <(bfProbe com.tevrano.dm)
  rm -f "$work/bf-flood.out"
  "${other[@]}" "${pinClients[@]}" "$bfFlood" flood "$bfBus" $((bfSecs + 1)) "$bfSetBytes" "$bfBatch" \
    > "$work/bf-flood.out" 2>&1 &
  flooder=$!
  pids+=("$flooder")
  waitReady "$work/bf-flood.out"
  read -r fn f50 f99 fmax < <(bfProbe com.tevrano.dm)
  wait "$flooder" || true
  echo "$config ideal $round $qn $q50 $q99 $fn $f50 $f99 $fmax" >> "$bfStats"
  printf '%-7s ideal  round %s: root echo of a service dropping every message, quiet %s calls p99 %s ms, flood %s calls p50 %s p99 %s max %s ms\n' \
    "$config" "$round" "$qn" "$q99" "$fn" "$f50" "$f99" "$fmax"
  stopAll "$bfPlain" "$bfDaemon"
  done
done
python3 - "$bfStats" "$bfSecs" "$bfLimits" <<'PY'
import statistics, sys
allRows = [l.split() for l in open(sys.argv[1])]
secs = float(sys.argv[2])
num = lambda x: float("inf") if x == "-" else float(x)
for config, words in (("default", "the dbus-daemon's default limits"),
                      ("limited", f"the dbus-daemon's {sys.argv[3]}")):
  rows = [r for r in allRows if r[0] == config and r[1] != "ideal"]
  ideal = [r for r in allRows if r[0] == config and r[1] == "ideal"]
  print(f"== bridgeflood with {words}, medians of {len({r[2] for r in rows})} rounds (after / before)")
  def both(f):
    return [[f(r) for r in rows if r[1] == t] for t in ("after", "before")]
  for name, f, target in (
          ("root Get/s without flood", lambda r: num(r[3]) / secs, ""),
          ("root Get/s during the flood", lambda r: num(r[9]) / secs, ""),
          ("  share of its rate without flood", lambda r: num(r[9]) / max(num(r[3]), 1), ">= 0.80"),
          ("root Get: ms the flood adds to a call", lambda r: 1000 * secs * (1 / max(num(r[9]), 1) - 1 / max(num(r[3]), 1)), "(mean)"),
          ("root Get p50 ms during the flood", lambda r: num(r[10]), ""),
          ("root Get p99 ms during the flood", lambda r: num(r[11]), "<= 50"),
          ("root Get max ms during the flood", lambda r: num(r[12]), ""),
          ("plain service: share of its rate", lambda r: num(r[13]) / max(num(r[6]), 1), "(the dbus-daemon's own)"),
          ("plain service p99 ms during the flood", lambda r: num(r[15]), ""),
          ("router peak RSS over idle, MiB", lambda r: (num(r[17]) - num(r[16])) / 1024, ""),
          ("bridge peak RSS, MiB", lambda r: num(r[18]) / 1024, ""),
          ("bridge RSS 2 s after the flood, MiB", lambda r: num(r[22]) / 1024, ""),
          ("flood: sets sent", lambda r: num(r[20]), ""),
          ("flood: gets sent", lambda r: num(r[21]), "")):
      a, b = both(f)
      print(f"{name:40}: {statistics.median(a) if a else float('nan'):10.2f} / {statistics.median(b) if b else float('nan'):10.2f}  {target}")
  if ideal:
      med = lambda f: statistics.median(f(r) for r in ideal)
      print("a service in the bridge's name that drops every message, flooded alike (the dbus-daemon's own part):")
      print(f"{'  root echo/s without flood':40}: {med(lambda r: num(r[3]) / secs):10.2f}")
      print(f"{'  share of its rate during the flood':40}: {med(lambda r: num(r[6]) / max(num(r[3]), 1)):10.2f}")
      print(f"{'  ms the flood adds to a call':40}: {med(lambda r: 1000 * secs * (1 / max(num(r[6]), 1) - 1 / max(num(r[3]), 1))):10.2f}  (mean)")
      print(f"{'  p99 ms during the flood':40}: {med(lambda r: num(r[8])):10.2f}")
      # What the bridge keeps of its rate over what that service keeps, round by round.
      share = {r[2]: num(r[6]) / max(num(r[3]), 1) for r in ideal}
      kept = both(lambda r: (num(r[9]) / max(num(r[3]), 1)) / share[r[2]] if share.get(r[2]) else float("nan"))
      print(f"{'bridge share / that service share':40}: {statistics.median(kept[0]) if kept[0] else float('nan'):10.2f} / "
            f"{statistics.median(kept[1]) if kept[1] else float('nan'):10.2f}  (same round)")
  after = [r for r in rows if r[1] == "after"]
  if after:
      print(f"router refusals of requests made for uid 65534 (after): {sum(int(r[19]) for r in after)} in {len(after)} rounds"
            " (none: it never held 1 MiB of them when one came)")
PY
