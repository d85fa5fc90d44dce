# The bridge's stack for the bridge's bench parts (sourced by
# sysbus_attack_bridge.sh and sysbus_attack_nonreader.sh): a private
# dbus-daemon every user may reach, then the router, the plug-in host serving
# the bridge tests' plug-in and dmbus_bridge of one tree, pinned as the base
# part is.

# The tree REV in the worktree TREE (made when missing), its stack's
# programs built in TREE/build/release.
bridgeBase() {
  baseTreeBuilt "$1" "$2" dmbus_sysbus dmbus_plugin dmbus_bridge bridge_testplugin
}
# A dbus-daemon in DIR (made anew) with LIMITS (<limit> elements, or none);
# sets $stackDaemon and the D-Bus address $stackBus, exported.
bridgeDbus() {
  local d=$1 limits=${2:-}
  rm -rf "$d"
  mkdir -p "$d"
  chmod 755 "$d"
  # Every user may connect: the attacks come from another one.
  "$src/scripts/dbus-session.conf.sh" "$d" | sed 's|<policy context="default">|&<allow user="*"/>|' |
    sed "s|</busconfig>|$limits&|" > "$d/bus.conf"
  "${pinClients[@]}" dbus-daemon --config-file="$d/bus.conf" --nofork > "$d/dbus.log" 2>&1 &
  stackDaemon=$!
  pids+=("$stackDaemon")
  wait_for "$d/dbus.sock"
  stackBus=unix:path=$d/dbus.sock
  export DBUS_SESSION_BUS_ADDRESS=$stackBus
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
  "${pinClients[@]}" "$b/dmbus_bridge" -f > "$d/bridge.log" 2>&1 &
  stackBridge=$!
  pids+=("$stackBridge")
}
