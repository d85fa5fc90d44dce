# listen: sourced by run_sysbus_attack.sh (see its head). This tree ("after")
# beside LISTEN_BASE (65aaf89, "before"), built in LISTEN_BASE_TREE
# (/work/wt/base-65aaf89), each with its own router and example plug-in host
# listening on TCP 127.0.0.1 as well, started under the limits of open files
# a unit gives it (prlimit: soft 1024, hard each of LISTEN_HARD: by default
# 1024, a unit with LimitNOFILE=1024, and the hard limit this script has, as
# systemd's default of 524288 would be where the script may not raise its
# own), the clients
# being this tree's driver; LISTEN_ROUNDS (5) rounds, the trees in turn,
# pinned as the base part is, medians: uid 65534 opens LISTEN_CONNS (1100) connections to the host's TCP
# socket, from LISTEN_SPREAD (100) addresses of 127.0.1.0/24 in turn, and
# opens each again as soon as the host closes it; once all are open the
# router restarts, and the time from the new router's start until a get of
# Example is answered by the host is taken (given up after LISTEN_WAIT, 10 s:
# "-"). Also the descriptors the host had open then, with the attacker's
# connections, and how many connections the attacker opened again.
lbaseRev=${LISTEN_BASE:-65aaf89}
lbaseTree=${LISTEN_BASE_TREE:-/work/wt/base-65aaf89}
baseTreeBuilt "$lbaseTree" "$lbaseRev" dmbus_sysbus dmbus_plugin dmbus_example
cmake --build "$build" --target dmbus_plugin dmbus_example > /dev/null
declare -A lbin=([after]=$bin [before]=$lbaseTree/build/release/bin)
lrounds=${LISTEN_ROUNDS:-5}
lconns=${LISTEN_CONNS:-1100}
lspread=${LISTEN_SPREAD:-100}
lwait=${LISTEN_WAIT:-10}
lstats=$work/listen.stats
lodl=$src/examples/example.odl
# Run straight from the background job, so that its pid is the attacker's.
lAs=()
[ "$(id -u)" != 0 ] || lAs=(setpriv --reuid=65534 --regid=65534 --clear-groups)
# The attacker: HOST PORT N SPREAD. READY once N are open; on SIGTERM a line
# "open N reopened M".
cat > "$work/listen_attack.py" <<'PY'
import selectors, signal, socket, sys
host, port, n, spread = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
sel = selectors.DefaultSelector()
state = {"next": 0, "reopened": 0, "stop": False}
def open_one():
    src = "127.0.1.%d" % (1 + state["next"] % spread)
    state["next"] += 1
    s = socket.socket()
    try:
        s.bind((src, 0))
        s.connect((host, port))
    except OSError:
        s.close()
        return False
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
    return True
def stop(*_):
    state["stop"] = True
signal.signal(signal.SIGTERM, stop)
while len(sel.get_map()) < n:
    open_one()
print("READY", flush=True)
while not state["stop"]:
    for key, _ in sel.select(0.2):
        s = key.fileobj
        try:
            gone = s.recv(4096) == b""
        except OSError:
            gone = True
        if gone:
            sel.unregister(s)
            s.close()
            if open_one():
                state["reopened"] += 1
print("open %d reopened %d" % (len(sel.get_map()), state["reopened"]), flush=True)
PY
pinAll
echo "== listen: $lconns connections of uid 65534 at a host's TCP socket while the router restarts, $lrounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
for hard in ${LISTEN_HARD:-1024 $(ulimit -Hn)}; do
  for round in $(seq "$lrounds"); do
    for tree in after before; do
      # A port nobody listens on now (the machine may be shared).
      lport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
      startRouterOf "${lbin[$tree]}" "listen-$tree"
      "${pinHost[@]}" prlimit --nofile=1024:"$hard" "${lbin[$tree]}/dmbus_plugin" -f -n example -c "$lodl" -A 127.0.0.1 -P "$lport" \
        > "$work/listen-$tree.host.log" 2>&1 &
      host=$!
      pids+=("$host")
      "$bin/sysbus_bench" served-after Example 30 > /dev/null
      rm -f "$work/listen.attack"
      "${lAs[@]}" "${pinClients[@]}" python3 "$work/listen_attack.py" 127.0.0.1 "$lport" "$lconns" "$lspread" > "$work/listen.attack" 2>&1 &
      attacker=$!
      pids+=("$attacker")
      waitReady "$work/listen.attack"
      stopAll "$router"
      rm -f "$DMBUS_SYSTEM"
      "${pinRouter[@]}" "${lbin[$tree]}/dmbus_sysbus" -f > "$work/listen-$tree.router2.log" 2>&1 &
      router=$!
      pids+=("$router")
      back=$("$bin/sysbus_bench" served-after Example "$lwait" || true)
      fds=$(ls "/proc/$host/fd" 2> /dev/null | wc -l)
      kill "$attacker" 2> /dev/null || true
      wait "$attacker" 2> /dev/null || true
      read -r _ _ _ again < <(tail -1 "$work/listen.attack")
      soft=$(awk '/^Max open files/ { print $4 }' "/proc/$host/limits")
      stopAll "$host" "$router"
      echo "listen $hard $tree $round ${back:--} $fds $again $soft" >> "$lstats"
      printf '%-6s hard limit %6s (host soft %s): served %s ms after the router restarted; host descriptors %s; attacker opened %s again\n' \
        "$tree" "$hard" "$soft" "${back:--}" "$fds" "$again"
    done
  done
done
python3 - "$lstats" "$lwait" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
wait = float(sys.argv[2]) * 1000
for hard in dict.fromkeys(r[1] for r in rows):
    for tree in ("after", "before"):
        sel = [r for r in rows if r[1] == hard and r[2] == tree]
        if not sel:
            continue
        back = [float(r[4]) if r[4] != "-" else float("inf") for r in sel]
        shown = lambda v: f"{v:.1f} ms" if v != float("inf") else f"not within {wait:.0f} ms"
        print(f"listen {tree:6} hard {hard:>6}: served {shown(statistics.median(back))} after a router restart "
              f"(median of {len(sel)}, worst {shown(max(back))}; target 1000 ms); "
              f"host descriptors open {statistics.median(int(r[5]) for r in sel):.0f} of {sel[0][7]}; "
              f"attacker opened {statistics.median(int(r[6]) for r in sel):.0f} again")
PY
