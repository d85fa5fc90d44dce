#!/bin/bash
# The demo stack: the system-bus router, the plug-in host serving the example
# plug-in, the operator tools against them (dmbus_cli changing a counter and
# reading it back among them), then a host serving the account plug-in and
# the D-Bus bridge on a private dbus-daemon, the example web server, and the
# flash example on a simulated gateway. Everything runs in a private mount
# namespace and a private runtime directory; nothing is written to the
# machine's /var/run, /tmp or /usr/lib.
#
# One line per step; what the package manager and the build print goes to a
# log whose path is shown when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build/release}
mkdir -p "$BUILD"
LOG=$PWD/$BUILD/demo.log
[ "${GW_ISOLATED:-}" = 1 ] || : >"$LOG"

# step TEXT COMMAND...: runs the command with its output in the log.
step() {
  local text=$1
  shift
  echo "-- $text"
  if ! "$@" >>"$LOG" 2>&1; then
    echo "demo: $text failed; its output is in $LOG" >&2
    exit 1
  fi
}

BIN=$PWD/$BUILD/bin
LIB=$PWD/$BUILD/lib
if [ "${GW_ISOLATED:-}" != 1 ]; then
  step "checking the Debian packages (scripts/deps.sh)" scripts/deps.sh
  step "configuring $BUILD" cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_BUILD_TESTS=OFF
  step "building in $BUILD (takes a few minutes the first time)" cmake --build "$BUILD"
fi
# The account plug-in reads its access rights under the configured install
# prefix (<prefix>/lib/acctsvc).
ACCT_DIR=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")/lib/acctsvc
if [ "${GW_ISOLATED:-}" != 1 ]; then
  # The stack runs in a private mount namespace: the account plug-in keeps
  # its device paths (its rights' directory, /var/lib/acctsvc, /tmp) to itself.
  export GW_ISOLATED_DIRS=$ACCT_DIR:/var/lib/acctsvc
  exec scripts/isolated.sh "$0" "$@"
fi

RUN=$(mktemp -d "${TMPDIR:-/tmp}/gw-demo.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$RUN"
}
trap cleanup EXIT

export DMBUS_SYSTEM=$RUN/dmbus_sys
wait_for_socket() {
  for _ in $(seq 100); do [ -S "$1" ] && return 0; sleep 0.05; done
  echo "demo: $1 did not appear; see $2" >&2
  exit 1
}

echo "-- starting the system bus on $DMBUS_SYSTEM"
"$BIN/dmbus_sysbus" -f >"$RUN/sysbus.log" 2>&1 &
pids+=($!)
wait_for_socket "$DMBUS_SYSTEM" "$RUN/sysbus.log"

echo "-- starting the plug-in host serving examples/example.odl"
"$BIN/dmbus_plugin" -f -n example -I "$RUN/example.sock" \
  -c "$PWD/examples/example.odl" >"$RUN/plugin.log" 2>&1 &
pids+=($!)
wait_for_socket "$RUN/example.sock" "$RUN/plugin.log"
for _ in $(seq 100); do
  "$BIN/dmbus_dump" -S -U "dmbus://ipc:{$DMBUS_SYSTEM}/Example" >/dev/null 2>&1 && break
  sleep 0.05
done

echo
echo "== dmbus_dump: everything the bus serves"
"$BIN/dmbus_dump"
echo
echo "== dmbus_dump -F DECORATED: the first counter, with types, attributes and states"
"$BIN/dmbus_dump" -F DECORATED -U "dmbus://ipc:{$DMBUS_SYSTEM}/Example/Counter/1"
echo
echo "== dmbus_dump -S: a find of every counter, timing and counts only"
"$BIN/dmbus_dump" -S -U "dmbus://ipc:{$DMBUS_SYSTEM}/Example/Counter/*"
echo
echo "== dmbus_objdump | dmbus_json: the example definition flattened"
"$BIN/dmbus_objdump" "$PWD/examples/example.odl" | "$BIN/dmbus_json"
echo
echo "== dmbus_cli: what a counter offers, a value set, a function called, the counter read back"
cli() { echo "\$ dmbus_cli $*"; "$BIN/dmbus_cli" "$@"; }
cli describe Example.Counter.visits
cli set Example.Counter.visits Step=5
cli call Example.Counter.visits increment
cli get Example.Counter.visits

echo
echo "-- starting a plug-in host serving the account plug-in (UserManagement)"
cp "$LIB/acctsvc/acctsvc-acls.odl" "$ACCT_DIR/"
"$BIN/dmbus_plugin" -f -n acctsvc -I "$RUN/acctsvc.sock" -c "$LIB/acctsvc/acctsvc.odl" >"$RUN/acctsvc.log" 2>&1 &
pids+=($!)
wait_for_socket "$RUN/acctsvc.sock" "$RUN/acctsvc.log"
for _ in $(seq 100); do
  "$BIN/dmbus_dump" -S -U "dmbus://ipc:{$DMBUS_SYSTEM}/UserManagement" >/dev/null 2>&1 && break
  sleep 0.05
done
# dmbus_client with the acctsvc_call module: one function call, its answer as JSON.
call() { "$BIN/dmbus_client" -f -n acctsvc_call -s "$LIB/acctsvc_call.so" -a "$@" 2>>"$RUN/client.log"; }
echo "== a user added by a bus function call"
call addUser alice 'Wonder-land-42' http
echo "== authenticate: the right password, then a wrong one"
call authenticate alice 'Wonder-land-42'
call authenticate alice 'wonder-land-42'
echo "== listed by the plug-in and by dmbus_dump (hashes and salts stay out)"
call getUsers
"$BIN/dmbus_dump" --parameters=UserName,Enable,UserGroupParticipation -U "dmbus://ipc:{$DMBUS_SYSTEM}/UserManagement/User"
echo "== the password image, rewritten 300 ms after the last change"
sleep 0.5
stat -c '%n: %s bytes, mode %a' /tmp/dmbuspasswd
echo

echo "== dmbus_bridge: the bus on a private D-Bus (its own dbus-daemon)"
scripts/dbus-session.conf.sh "$RUN" > "$RUN/dbus.conf"
dbus-daemon --config-file="$RUN/dbus.conf" --nofork >"$RUN/dbus.log" 2>&1 &
pids+=($!)
wait_for_socket "$RUN/dbus.sock" "$RUN/dbus.log"
export DBUS_SESSION_BUS_ADDRESS=unix:path=$RUN/dbus.sock
"$BIN/dmbus_bridge" -f >"$RUN/bridge.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  owned=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:com.tevrano.dm 2>/dev/null || true)
  [[ $owned == *true* ]] && break
  sleep 0.05
done
# The bridge asks the bus on the D-Bus caller's behalf (root here).
echo "\$ dbus-send ... /UserManagement com.tevrano.dm.UserManagement.authenticate string:alice string:Wonder-land-42"
dbus-send --session --print-reply --dest=com.tevrano.dm /UserManagement \
  com.tevrano.dm.UserManagement.authenticate string:alice string:Wonder-land-42
echo "\$ dbus-send ... /UserManagement org.freedesktop.DBus.Properties.Get com.tevrano.dm.UserManagement UserNumberOfEntries"
dbus-send --session --print-reply --dest=com.tevrano.dm /UserManagement \
  org.freedesktop.DBus.Properties.Get string:com.tevrano.dm.UserManagement string:UserNumberOfEntries

echo
echo "-- starting tvrhttpd on loopback: static files, uploads, logins checked on the bus"
mkdir -p "$RUN/www/private" "$RUN/up"
echo "Hello from the gateway" >"$RUN/www/hello.txt"
echo "Only for signed-in users" >"$RUN/www/private/note.txt"
"$BIN/tvrhttpd" -l 127.0.0.1:0 -d "$RUN/www" -u "$RUN/up" --login --protect /private --device-key "$RUN/keys/device.key" \
  >"$RUN/httpd.out" 2>"$RUN/httpd.log" &
httpd=$!
pids+=($httpd)
for _ in $(seq 100); do grep -q '^listening on' "$RUN/httpd.out" && break; sleep 0.05; done
URL="http://$(sed -n 's/^listening on //p' "$RUN/httpd.out")"
[ "$URL" != "http://" ] || { echo "demo: tvrhttpd did not start; see $RUN/httpd.log" >&2; exit 1; }
web() { echo "\$ curl $(printf '%q ' "$@")"; curl -sS --max-time 10 -w '  [%{http_code}]\n' "$@"; }
echo "== a static file"
web "$URL/hello.txt"
echo "== an upload, answered with its MD5 (md5sum says: $(md5sum <"$PWD/README.md" | cut -c1-32))"
web -F "file=@$PWD/README.md" "$URL/upload"
echo "== logging in as alice (UserManagement.authenticate on the bus), then a wrong password"
web -c "$RUN/jar" -d username=alice -d password=Wonder-land-42 "$URL/login"
web -d username=alice -d password=wonder-land-42 "$URL/login"
echo "== a protected page: without the session cookie, with it, and after logging out"
web "$URL/private/note.txt"
web -b "$RUN/jar" "$URL/private/note.txt"
web -b "$RUN/jar" -c "$RUN/jar" -X POST "$URL/logout"
web -b "$RUN/jar" "$URL/private/note.txt"
kill -TERM "$httpd"
wait "$httpd" 2>/dev/null || true
echo "-- tvrhttpd stopped"

echo
echo "== the flash library on a simulated gateway (examples/flash, docs/flash.md); its failure lines go to $LOG"
"$BIN/flash_example" 2>>"$LOG"
