# nonreader: sourced by run_sysbus_attack.sh (see its head). uid 65534 makes
# NR_CALLS (300) Properties.Get of /Test/Big's Blob, set to NR_BYTES
# (500,000) bytes, all at once over NR_CONNS (3) connections (the daemon lets
# one connection wait for 128 answers), and never reads an answer.
# Meanwhile root's Properties.Get of /Test's Str through the bridge, back to
# back for NR_SECONDS (10): its rate beside its rate without the non-reader
# just before, the bridge's and the bus's peak RSS. This tree ("after")
# beside NR_BASE (9ed6b08, "before"; NR_TREES picks them), built in
# NR_BASE_TREE (/work/wt/base-9ed6b08), each with its own private bus,
# router, plug-in host and dmbus_bridge; NR_ROUNDS (5) rounds, the trees in
# turn, pinned as the base part is, medians. The bus is NR_DAEMON
# (dbus-daemon, or dbus-broker under its launcher), run with each of
# NR_CONFIGS ("default max_incoming_bytes=16777216": its own limits, and the
# max_incoming_bytes docs/deploy.md gives): a word of NAME=VALUE pairs
# joined by commas is the <limit> elements of one configuration, "default"
# none.
nrRev=${NR_BASE:-9ed6b08}
nrTree=${NR_BASE_TREE:-/work/wt/base-$nrRev}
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
nrConfigs=${NR_CONFIGS:-default max_incoming_bytes=16777216}
nrDaemonKind=${NR_DAEMON:-dbus-daemon}
nrStats=$work/nonreader.stats
nrTool=$bin/bridge_dbus_flood
# The <limit> elements of CONFIG (a word of NR_CONFIGS).
nrLimits() {
  [ "$1" = default ] && return 0
  local pair
  for pair in ${1//,/ }; do
    printf '<limit name="%s">%s</limit>' "${pair%%=*}" "${pair#*=}"
  done
}
# TREE's stack in its own directory, its bus configured as CONFIG, Blob set
# to NR_BYTES; sets $nrDaemon, $nrBroker (what holds the messages), $router
# $host $nrBridge and the D-Bus address $nrBus.
nrStart() {
  local tree=$1 d=$work/nr-$1
  bridgeDbus "$d" "$(nrLimits "$2")" "$nrDaemonKind"
  nrDaemon=$stackDaemon
  nrBroker=$stackBroker
  nrBus=$stackBus
  bridgeStack "${nrBin[$tree]}" "${nrSrc[$tree]}" "$d"
  nrBridge=$stackBridge
  for _ in $(seq 400); do
    "$nrTool" calls "$nrBus" 1 set "$nrBytes" 2> /dev/null | grep -q "^1 return" && return 0
    sleep 0.05
  done
  echo "nonreader: the $tree bridge does not answer on $nrDaemonKind with $2" >&2
  return 1
}
nrProbe() { "${pinClients[@]}" "$nrTool" probe "$nrBus" "$nrSecs" || true; }
pinAll
echo "== nonreader: uid 65534's $nrCalls Gets of $nrBytes bytes through the bridge over $nrConns connections, never read, on $nrDaemonKind, $nrRounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$nrRounds"); do
  for config in $nrConfigs; do
    for tree in $nrTrees; do
      if ! nrStart "$tree" "$config"; then
        # A configuration the stack does not work under: root has no rate.
        echo "$config $tree $round 0 0 - - - - - - 0 0 0" >> "$nrStats"
        stopAll "$nrBridge" "$host" "$router"
        bridgeDbusStop
        continue
      fi
      read -r qn q50 q99 _ < <(nrProbe)
      resetPeak "$nrBridge"
      resetPeak "$nrBroker"
      unreaders=()
      for conn in $(seq "$nrConns"); do
        rm -f "$work/nr-unread$conn.out"
        "${other[@]}" "${pinClients[@]}" "$nrTool" unread "$nrBus" $((nrCalls / nrConns)) > "$work/nr-unread$conn.out" 2>&1 &
        unreaders+=("$!")
        pids+=("$!")
      done
      # Each has written its calls, or could not (a bus that refuses its
      # connection).
      for conn in $(seq "$nrConns"); do
        for _ in $(seq 1200); do
          grep -qs "^sent " "$work/nr-unread$conn.out" && break
          kill -0 "${unreaders[conn - 1]}" 2> /dev/null || break
          sleep 0.05
        done
      done
      read -r fn f50 f99 fmax < <(nrProbe)
      bridgePeak=$(hwmKiB "$nrBridge")
      daemonPeak=$(hwmKiB "$nrBroker")
      refused=$(grep -c "(uid 65534) refused" "$work/nr-$tree/bridge.log" || true)
      # What the non-reader got once it reads (given NR_SECONDS): its
      # connections that wrote their calls, its replies, its errors by
      # name; the rest never came (a connection the bus closed or refused).
      kill -USR1 "${unreaders[@]}" 2> /dev/null || true
      for _ in $(seq $((nrSecs * 20))); do
        alive=0
        for p in "${unreaders[@]}"; do ! kill -0 "$p" 2> /dev/null || alive=1; done
        [ "$alive" = 1 ] || break
        sleep 0.05
      done
      sent=$(cat "$work"/nr-unread*.out | grep -c "^sent " || true)
      returns=$(cat "$work"/nr-unread*.out | grep -c "^[0-9]* return " || true)
      errors=$(cat "$work"/nr-unread*.out | grep -c "^[0-9]* error " || true)
      names=$(cat "$work"/nr-unread*.out | sed -n 's/^[0-9]* error \([^:]*\):.*/\1/p' | sort | uniq -c |
        awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2 }')
      echo "$config $tree $round $qn $fn $f50 $f99 $fmax $bridgePeak $daemonPeak $refused $sent $returns $errors" >> "$nrStats"
      printf '%s %s round %s: root Get quiet %s calls p99 %s ms, with the non-reader %s calls p50 %s p99 %s max %s ms; bridge peak %s KiB, %s peak %s KiB; non-reader: %s of %s connections wrote their calls, then read %s replies and %s errors (%s), %s refusal warnings in the bridge log\n' \
        "$config" "$tree" "$round" "$qn" "$q99" "$fn" "$f50" "$f99" "$fmax" "$bridgePeak" "$nrDaemonKind" "$daemonPeak" \
        "$sent" "$nrConns" "$returns" "$errors" "${names:-none}" "$refused"
      # dbus-broker logs each message it would not queue past a user's quota.
      [ ! -f "$work/nr-$tree/journal.log" ] ||
        echo "  $nrDaemonKind's log: $(grep -ci quota "$work/nr-$tree/journal.log" || true) lines on quotas;" \
          "the last: $(grep -i quota "$work/nr-$tree/journal.log" | tail -1 | grep -o "MESSAGE=[^|]*" || true)"
      ! grep -q "does not say what it holds" "$work/nr-$tree/bridge.log" ||
        echo "  the bridge was not told what $nrDaemonKind holds for the non-reader (its replies counted as taken once read)"
      stopAll "${unreaders[@]}" "$nrBridge" "$host" "$router"
      bridgeDbusStop
    done
  done
done
python3 - "$nrStats" "$nrSecs" "$nrDaemonKind" $nrConfigs <<'PY'
import statistics, sys
allRows = [l.split() for l in open(sys.argv[1])]
secs = float(sys.argv[2])
num = lambda x: float("nan") if x == "-" else float(x)
for config in sys.argv[4:]:
  rows = [r for r in allRows if r[0] == config]
  trees = [t for t in ("after", "before") if any(r[1] == t for r in rows)]
  words = "its own limits" if config == "default" else config.replace(",", ", ")
  print(f"== nonreader on {sys.argv[3]} with {words}, medians of {len({r[2] for r in rows})} rounds ({' / '.join(trees)})")
  for name, f, target in (
          ("root Get/s without the non-reader", lambda r: num(r[3]) / secs, ""),
          ("root Get/s with it", lambda r: num(r[4]) / secs, ""),
          ("  share of its rate without", lambda r: num(r[4]) / max(num(r[3]), 1), ">= 0.80"),
          ("root Get p99 ms with it", lambda r: num(r[6]), ""),
          ("bridge peak RSS, MiB", lambda r: num(r[8]) / 1024, "<= 32"),
          (f"{sys.argv[3]} peak RSS, MiB", lambda r: num(r[9]) / 1024, ""),
          ("bridge's refusal warnings (one in 10 s)", lambda r: num(r[10]), ""),
          ("non-reader's connections that wrote", lambda r: num(r[11]), ""),
          ("  its replies read after", lambda r: num(r[12]), ""),
          ("  its errors read after", lambda r: num(r[13]), "")):
      cols = [statistics.median(f(r) for r in rows if r[1] == t) for t in trees]
      print(f"{name:40}: " + " / ".join(f"{c:10.2f}" for c in cols) + f"  {target}")
PY
