# The bridge's stack for the bridge's bench parts (sourced by
# sysbus_attack_bridge.sh and sysbus_attack_nonreader.sh): a private
# dbus-daemon (or dbus-broker) every user may reach, then the router, the
# plug-in host serving the bridge tests' plug-in and dmbus_bridge of one
# tree, pinned as the base part is.

# The tree REV in the worktree TREE (made when missing), its stack's
# programs built in TREE/build/release.
bridgeBase() {
  baseTreeBuilt "$1" "$2" dmbus_sysbus dmbus_plugin dmbus_bridge bridge_testplugin
}
# The bus in DIR (made anew) with LIMITS (<limit> elements, or none): a
# dbus-daemon, or with KIND dbus-broker Debian's dbus-broker under its
# launcher; sets $stackDaemon (the process to stop), $stackBroker (the one
# that holds the messages), $stackHelpers (more to stop with it) and the
# D-Bus address $stackBus, exported.
bridgeDbus() {
  local d=$1 limits=${2:-} kind=${3:-dbus-daemon}
  rm -rf "$d"
  mkdir -p "$d"
  chmod 755 "$d"
  # Every user may connect: the attacks come from another one.
  "$src/scripts/dbus-session.conf.sh" "$d" | sed 's|<policy context="default">|&<allow user="*"/>|' |
    sed "s|</busconfig>|$limits&|" > "$d/bus.conf"
  stackHelpers=()
  if [ "$kind" = dbus-broker ]; then
    bridgeBroker "$d"
  else
    "${pinClients[@]}" dbus-daemon --config-file="$d/bus.conf" --nofork > "$d/dbus.log" 2>&1 &
    stackDaemon=$!
    stackBroker=$stackDaemon
    pids+=("$stackDaemon")
    wait_for "$d/dbus.sock"
  fi
  stackBus=unix:path=$d/dbus.sock
  export DBUS_SESSION_BUS_ADDRESS=$stackBus
}
# dbus-broker-launch on DIR/bus.conf, given the socket as systemd would
# (systemd-socket-activate). Without systemd it still wants the journal's
# socket and a bus to ask systemd on: a private mount namespace gets a /run
# of its own whose systemd/journal/socket is a sink writing DIR/journal.log
# (the launcher's and the broker's messages, quota refusals among them), and
# the "system bus" it asks on is a dbus-daemon of its own in DIR/aux. Root
# only (unshare -m).
bridgeBroker() {
  local d=$1
  mkdir -p "$d/systemd/journal" "$d/aux"
  python3 -c 'import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
while True:
    sys.stdout.write(s.recv(1 << 20).decode("utf-8", "replace").replace("\n", " | ") + "\n")
    sys.stdout.flush()' "$d/systemd/journal/socket" > "$d/journal.log" 2>&1 &
  stackHelpers+=("$!")
  pids+=("$!")
  "$src/scripts/dbus-session.conf.sh" "$d/aux" > "$d/aux/bus.conf"
  dbus-daemon --config-file="$d/aux/bus.conf" --nofork > "$d/aux/dbus.log" 2>&1 &
  stackHelpers+=("$!")
  pids+=("$!")
  wait_for "$d/systemd/journal/socket"
  wait_for "$d/aux/dbus.sock"
  "${pinClients[@]}" unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /run && mkdir /run/systemd &&
    mount --bind "$1/systemd" /run/systemd &&
    exec systemd-socket-activate -E DBUS_SYSTEM_BUS_ADDRESS="unix:path=$1/aux/dbus.sock" -l "$1/dbus.sock" \
      dbus-broker-launch --config-file="$1/bus.conf" --scope=system' sh "$d" > "$d/dbus.log" 2>&1 &
  stackDaemon=$!
  pids+=("$stackDaemon")
  wait_for "$d/dbus.sock"
  chmod 666 "$d/dbus.sock"   # made by root for root alone
  # The launcher starts at the first connection; the broker is its child.
  stackBroker=
  if DBUS_SESSION_BUS_ADDRESS=unix:path=$d/dbus.sock timeout 20 dbus-send --session --print-reply \
      --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId > /dev/null; then
    stackBroker=$(pgrep -P "$stackDaemon" -x dbus-broker || true)
  fi
  if [ -z "$stackBroker" ]; then
    echo "dbus-broker does not serve $d/dbus.sock:" >&2
    cat "$d/dbus.log" "$d/journal.log" >&2
    exit 1
  fi
}
# Stops the bus bridgeDbus started: the broker first, so that its launcher,
# which leaves with it, reaps it (given a second).
bridgeDbusStop() {
  if [ "$stackBroker" != "$stackDaemon" ]; then
    kill "$stackBroker" 2> /dev/null || true
    for _ in $(seq 20); do kill -0 "$stackDaemon" 2> /dev/null || break; sleep 0.05; done
  fi
  stopAll "$stackDaemon" "${stackHelpers[@]}"
}
# The router, the host and the bridge of the programs in BIN, the host's
# definition from the tree SRC, logs in DIR; sets $router $host $stackBridge.
bridgeStack() {
  local b=$1 s=$2 d=$3
  export DMBUS_SYSTEM=$d/sys
  "${pinRouter[@]}" "$b/dmbus_sysbus" -f --verbose 200 > "$d/router.log" 2>&1 &
  router=$!
  pids+=("$router")
  wait_for "$DMBUS_SYSTEM"
  "${pinHost[@]}" "$b/dmbus_plugin" -f -n bt -I "$d/bt.sock" \
    -c "$s/services/dmbus-dbus/tests/plugin/bridgetest.odl" > "$d/host.log" 2>&1 &
  host=$!
  pids+=("$host")
  wait_for "$d/bt.sock"
  "${pinClients[@]}" "$b/dmbus_bridge" -f --verbose=200 > "$d/bridge.log" 2>&1 &
  stackBridge=$!
  pids+=("$stackBridge")
}
