# hosttcp: sourced by run_sysbus_attack.sh (see its head). This tree
# ("after") beside HOSTTCP_BASE (9ed6b08, "before"), built in
# HOSTTCP_BASE_TREE (/work/wt/base-9ed6b08), each with its own router and
# example plug-in host listening on TCP 127.0.0.1 only (-U and -T at their
# defaults, 64 and 1024); HOSTTCP_ROUNDS (5) rounds, the trees in turn,
# pinned as the base part is, medians. uid 65534 opens HOSTTCP_PER (64)
# connections from each of 127.0.0.1 and HOSTTCP_SPREAD (20) more addresses
# of 127/8 (127.0.0.2-21), opens each again as soon as the host closes it,
# and once all are open asks a get on each: how many the host serves. Then
# root and uid 60001 at once each open 20 connections from 127.0.0.1 and ask
# a get on each: how many are served (a refused one is closed by the host;
# one silent for HOSTTCP_WAIT, 10 s, counts as not served). The get is the
# frame this tree's client sends for a get of Example, taken once.
hbaseRev=${HOSTTCP_BASE:-9ed6b08}
hbaseTree=${HOSTTCP_BASE_TREE:-/work/wt/base-$hbaseRev}
baseTreeBuilt "$hbaseTree" "$hbaseRev" dmbus_sysbus dmbus_plugin dmbus_example
cmake --build "$build" --target dmbus_plugin dmbus_example > /dev/null
declare -A hbin=([after]=$bin [before]=$hbaseTree/build/release/bin)
hrounds=${HOSTTCP_ROUNDS:-5}
hper=${HOSTTCP_PER:-64}
hspread=${HOSTTCP_SPREAD:-20}
hwait=${HOSTTCP_WAIT:-10}
hstats=$work/hosttcp.stats
hodl=$src/examples/example.odl
asUid() { local u=$1; shift; if [ "$(id -u)" = 0 ]; then setpriv --reuid="$u" --regid="$u" --clear-groups "$@"; else "$@"; fi; }
# The get of Example as this tree's client sends it (one frame), taken by a
# listener that stands in for the bus: PATH FILE, READY once it listens.
cat > "$work/hosttcp_take.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(1)
print("READY", flush=True)
c, _ = s.accept()
c.settimeout(5)
frame = b""
try:
    while True:
        chunk = c.recv(65536)
        if not chunk:
            break
        frame += chunk
except socket.timeout:
    pass
open(sys.argv[2], "wb").write(frame)
PY
# HOST PORT FRAME [PER SPREAD]: without PER, 20 connections from 127.0.0.1
# that each ask the get once, then "served N"; with PER, the attacker: PER
# connections from each of 127.0.0.1 and SPREAD more addresses, opened again
# when closed; once all are open it asks the get on each and says
# "READY served N", then holds them until SIGTERM.
cat > "$work/hosttcp_peer.py" <<'PY'
import resource, selectors, signal, socket, sys, time
host, port, frame = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "rb").read()
wait = float(sys.argv[6]) if len(sys.argv) > 6 else 10.0
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
def connect(src):
    s = socket.socket()
    try:
        s.bind((src, 0))
        s.connect((host, port))
        return s
    except OSError:
        s.close()
        return None
def ask(socks):
    # Served: an answer comes; refused: the host closed it.
    served = 0
    for s in socks:
        if s is None:
            continue
        try:
            s.sendall(frame)
            s.settimeout(wait)
            if s.recv(65536):
                served += 1
        except OSError:
            pass
    return served
if len(sys.argv) < 5:
    socks = [connect("127.0.0.1") for _ in range(20)]
    print("served %d" % ask(socks), flush=True)
    sys.exit(0)
per, spread = int(sys.argv[4]), int(sys.argv[5])
sources = ["127.0.0.%d" % (1 + i) for i in range(spread + 1)]
socks = [connect(src) for src in sources for _ in range(per)]
print("READY served %d" % ask(socks), flush=True)
sel = selectors.DefaultSelector()
for i, s in enumerate(socks):
    if s is not None:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, sources[i // per])
state = {"stop": False}
signal.signal(signal.SIGTERM, lambda *_: state.update(stop=True))
while not state["stop"]:
    for key, _ in sel.select(0.2):
        s = key.fileobj
        try:
            gone = s.recv(65536) == b""
        except BlockingIOError:
            gone = False
        except OSError:
            gone = True
        if gone:
            sel.unregister(s)
            s.close()
            again = connect(key.data)
            if again is not None:
                again.setblocking(False)
                sel.register(again, selectors.EVENT_READ, key.data)
PY
pinAll
python3 "$work/hosttcp_take.py" "$work/hosttcp-take.sock" "$work/hosttcp.get" > "$work/hosttcp.take" &
taker=$!
pids+=("$taker")
waitReady "$work/hosttcp.take"
DMBUS_SYSTEM=$work/hosttcp-take.sock "$bin/sysbus_bench" served-after Example 0.5 > /dev/null 2>&1 || true
wait "$taker" || true
[ -s "$work/hosttcp.get" ] || { echo "hosttcp: no get frame taken" >&2; exit 1; }
echo "== hosttcp: uid 65534 with $hper connections from each of $((hspread + 1)) addresses of 127/8 at a host's TCP socket, root and uid 60001 with 20 each from 127.0.0.1, $hrounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$hrounds"); do
  for tree in after before; do
    hport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    startRouterOf "${hbin[$tree]}" "hosttcp-$tree"
    "${pinHost[@]}" "${hbin[$tree]}/dmbus_plugin" -f -n example -c "$hodl" -A 127.0.0.1 -P "$hport" \
      > "$work/hosttcp-$tree.host.log" 2>&1 &
    host=$!
    pids+=("$host")
    "$bin/sysbus_bench" served-after Example 30 > /dev/null
    rm -f "$work/hosttcp.attack"
    asUid 65534 "${pinClients[@]}" python3 "$work/hosttcp_peer.py" 127.0.0.1 "$hport" "$work/hosttcp.get" \
      "$hper" "$hspread" "$hwait" > "$work/hosttcp.attack" 2>&1 &
    attacker=$!
    pids+=("$attacker")
    waitReady "$work/hosttcp.attack"
    held=$(awk '/READY/ { print $3 }' "$work/hosttcp.attack")
    "${pinClients[@]}" python3 "$work/hosttcp_peer.py" 127.0.0.1 "$hport" "$work/hosttcp.get" > "$work/hosttcp.root" &
    rootPeer=$!
    asUid 60001 "${pinClients[@]}" python3 "$work/hosttcp_peer.py" 127.0.0.1 "$hport" "$work/hosttcp.get" \
      > "$work/hosttcp.other"
    wait "$rootPeer" || true
    rootIn=$(awk '{ print $2 }' "$work/hosttcp.root")
    otherIn=$(awk '{ print $2 }' "$work/hosttcp.other")
    stopAll "$attacker" "$host" "$router"
    echo "hosttcp $tree $round $held $rootIn $otherIn" >> "$hstats"
    printf '%-6s uid 65534 served on %s of %s connections; root %s/20, uid 60001 %s/20\n' \
      "$tree" "$held" "$(( hper * (hspread + 1) ))" "$rootIn" "$otherIn"
  done
done
python3 - "$hstats" "$hbaseRev" "$(( hper * (hspread + 1) ))" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
for tree in ("after", "before"):
    sel = [r for r in rows if r[1] == tree]
    if not sel:
        continue
    med = lambda i: statistics.median(int(r[i]) for r in sel)
    label = "hosttcp" if tree == "after" else f"hosttcp before ({sys.argv[2]})"
    print(f"{label}: root {med(4):.0f}/20, uid 60001 {med(5):.0f}/20")
    print(f"  uid 65534 served on {med(3):.0f} of {sys.argv[3]} connections; medians of {len(sel)} rounds "
          f"(target 20/20 each)")
PY
