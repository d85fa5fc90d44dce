The deployment guide's steps (docs/deploy.md) from an installed prefix, as
root in a private mount namespace: the daemons started in the guide's order
in the background, each going there only once it works and writing its pid
file, and stopped by it; the saved accounts kept across a reboot with the
guide's drop-in commands; the bridge's D-Bus policy read only from the
system bus's directory, and its group; the web server's logins refused to
a user the account rights do not name.

  $ cmake --install "$GW_BUILD_DIR" --prefix "$PWD/prefix" > install.log 2>&1; echo $?
  0
  $ P=$PWD/prefix B=$PWD/prefix/bin
  $ trap 'for f in /var/run/*.pid; do [ ! -e "$f" ] || kill $(cat "$f"); done; [ ! -s dbus.pid ] || kill $(cat dbus.pid)' EXIT
  $ up() { for i in $(seq 300); do "$@" > /dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }
  $ gone() { up test ! -e "/var/run/$1.pid"; }
  $ mount --bind prefix/lib/acctsvc "$ACCTSVC_LIB_DIR"

The router, then the plug-in hosts. Each returns once it runs in the
background; the router's socket is there when it returns:

  $ $B/dmbus_sysbus; echo "status $?"; test -S /var/run/dmbus_sys && echo listening
  status 0
  listening
  $ $B/dmbus_plugin -n acctsvc -c $P/lib/acctsvc/acctsvc.odl; echo "status $?"
  status 0
  $ $B/dmbus_plugin -n example -c $P/lib/example/example.odl; echo "status $?"
  status 0
  $ for n in dmbus_sysbus acctsvc example; do up test -s /var/run/$n.pid && kill -0 $(cat /var/run/$n.pid) && echo "$n runs"; done
  dmbus_sysbus runs
  acctsvc runs
  example runs
  $ U="dmbus://ipc:{/var/run/dmbus_sys}"
  $ up $B/dmbus_dump -S -U "$U/UserManagement" && up $B/dmbus_dump -S -U "$U/Example" && echo served
  served

A start that fails says why and goes nowhere:

  $ $B/dmbus_plugin -n broken -c $P/lib/none.odl > out; echo "status $?"; test -e /var/run/broken.pid || echo "no pid file"
  * (glob)
  status 255
  no pid file

The saved accounts survive a reboot (/tmp emptied) only with the guide's
drop-in commands around the account plug-in's host:

  $ call() { $B/dmbus_client -f -s $P/lib/acctsvc/acctsvc_call.so -a "$@" 2>/dev/null; }
  $ call addUser bob 'Bob-pass-77' http
  addUser -> true
  $ startpre=$(sed -n 's/^ *ExecStartPre=//p' "$GW_SOURCE_DIR/docs/deploy.md")
  $ stoppost=$(sed -n 's/^ *ExecStopPost=//p' "$GW_SOURCE_DIR/docs/deploy.md")
  $ restart() {
  >   kill $(cat /var/run/acctsvc.pid) && gone acctsvc
  >   [ "$1" = keep ] && eval "$stoppost"
  >   rm -f /tmp/acctsvc-config.odl /tmp/dmbuspasswd
  >   [ "$1" = keep ] && eval "$startpre"
  >   $B/dmbus_plugin -n acctsvc -c $P/lib/acctsvc/acctsvc.odl && up $B/dmbus_dump -S -U "$U/UserManagement/User"
  > }
  $ restart; call authenticate bob 'Bob-pass-77'
  authenticate -> false
  $ call addUser bob 'Bob-pass-77' http
  addUser -> true
  $ restart keep; call authenticate bob 'Bob-pass-77'
  authenticate -> true
  $ stat -c '%a %U' /var/lib/acctsvc/acctsvc-config.odl /tmp/acctsvc-config.odl
  600 root
  600 root

The bridge on a system D-Bus (the stock configuration, on a socket of the
test's own): its policy is read from /etc/dbus-1/system.d (private here),
not from the prefix; the group dmbus must exist for its members to use the
bridge, and others may not:

  $ mkdir -m 0755 /tmp/dbus
  $ sed -e "s|<listen>.*</listen>|<listen>unix:path=/tmp/dbus/system_bus</listen>|" -e '/<user>/d' -e '/<pidfile>/d' \
  >   /usr/share/dbus-1/system.conf > system.conf
  $ export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/dbus/system_bus
  $ dbus() {
  >   [ ! -s dbus.pid ] || { kill $(cat dbus.pid); rm dbus.pid; }
  >   rm -f /tmp/dbus/system_bus
  >   dbus-daemon --config-file=system.conf --fork --print-pid > dbus.pid 2> dbus.log && up test -S /tmp/dbus/system_bus
  > }
  $ use() {
  >   setpriv --reuid=nobody --regid=nogroup "$@" gdbus introspect --system --dest com.tevrano.dm --object-path / 2>&1 |
  >     grep -q AccessDenied && echo denied || echo allowed
  > }
  $ dbus
  $ $B/dmbus_bridge -t system > out; echo "status $?"
  dmbus_bridge: * (glob)
  status 255
  $ cp $P/share/dbus-1/system.d/com.tevrano.dm.conf /etc/dbus-1/system.d/
  $ dbus; grep -o 'Unknown group "dmbus"' dbus.log
  Unknown group "dmbus"
  $ $B/dmbus_bridge -t system; echo "status $?"
  status 0
  $ up test -s /var/run/dmbus_bridge.pid && echo "bridge runs"
  bridge runs
  $ use --clear-groups
  denied
  $ kill $(cat /var/run/dmbus_bridge.pid) && gone dmbus_bridge
  $ cp /etc/group group && echo "dmbus:x:$(( $(cut -d: -f3 /etc/group | sort -n | tail -1) + 1 )):" >> group
  $ mount --bind group /etc/group
  $ dbus; grep -c 'Unknown group' dbus.log
  0
  [1]
  $ $B/dmbus_bridge -t system; echo "status $?"
  status 0
  $ up test -s /var/run/dmbus_bridge.pid && echo "bridge runs"
  bridge runs
  $ use --clear-groups
  denied
  $ use --groups=$(getent group dmbus | cut -d: -f3)
  allowed

The bridge's signals (the bus notifications a caller enabled) reach the
members of the group, not others listening for them: each listener below
prints the signals it gets until a marker that root sends everybody once
the member has had its change; the daemon passes on a sender's signals in
order, so the other listener would have had the change before the marker:

  $ cat > /tmp/dbus/listen.py <<'EOF'
  > import sys, dbus, dbus.mainloop.glib
  > from gi.repository import GLib
  > dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
  > bus = dbus.SystemBus()
  > loop = GLib.MainLoop()
  > def got(*args, member=None):
  >     print(member, flush=True)
  >     if member == "Done":
  >         loop.quit()
  > bus.add_signal_receiver(got, bus_name="com.tevrano.dm", member_keyword="member")
  > bus.add_signal_receiver(got, dbus_interface="org.example.Marker", member_keyword="member")
  > if sys.argv[1:] == ["enable"]:
  >     bus.call_blocking("com.tevrano.dm", "/Example/Counter/visits", "com.tevrano.dmbus.Notification", "Enable", "i", [0])
  > print("ready", flush=True)
  > loop.run()
  > EOF
  $ member=$(getent group dmbus | cut -d: -f3)
  $ setpriv --reuid=nobody --regid=nogroup --groups=$member /usr/bin/python3 /tmp/dbus/listen.py enable > member.out 2>&1 &
  $ setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 /tmp/dbus/listen.py > other.out 2>&1 &
  $ up grep -qs ready member.out && up grep -qs ready other.out
  $ $B/dmbus_cli set Example.Counter.1 Value=42
  $ up grep -qs Value member.out
  $ gdbus emit --system --object-path /marker --signal org.example.Marker.Done
  $ up grep -qs Done member.out && up grep -qs Done other.out
  $ cat member.out other.out
  ready
  Value
  Done
  ready
  Done

The name stays the bridge's user's: a member may not take it, also while
the bridge is down; root may:

  $ kill $(cat /var/run/dmbus_bridge.pid) && gone dmbus_bridge
  $ own() {
  >   "$@" gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  >     --method org.freedesktop.DBus.RequestName com.tevrano.dm 4 2>&1 | sed 's/^.*AccessDenied.*$/denied/'
  > }
  $ own setpriv --reuid=nobody --regid=nogroup --groups=$member
  denied
  $ own setpriv --reuid=nobody --regid=nogroup --clear-groups
  denied
  $ own env
  (uint32 1,)

The web server as a user of its own, with the options of the installed
/etc/default example (on a port the kernel picks): it serves the files of
/srv/www, stores uploads in its state directory, and answers every login
503 while the account rights do not let its uid check one, which it says
on standard error:

  $ D=$P/share/doc/gateway_middleware/examples/default
  $ opts=$(. $D/tvrhttpd; echo "$TVRHTTPD_OPTIONS" | sed 's/127.0.0.1:8080/127.0.0.1:0/')
  $ echo "$opts"
  -l 127.0.0.1:0 -d /srv/www -u /var/lib/tvrhttpd --login
  $ mkdir -m 0755 /tmp/web && cp -a prefix /tmp/web/ && chmod -R a+rX /tmp/web
  $ mkdir -p /srv/www /var/lib/tvrhttpd && echo hello > /srv/www/hello.txt && chown nobody /var/lib/tvrhttpd
  $ setpriv --reuid=nobody --regid=nogroup --clear-groups /tmp/web/prefix/bin/tvrhttpd $opts > httpd.out 2> httpd.err &
  $ httpd=$!
  $ up grep -qs '^listening on' httpd.out
  $ URL="http://$(sed -n 's/^listening on //p' httpd.out)"
  $ curl -s "$URL/hello.txt"
  hello
  $ curl -s -F file=@/srv/www/hello.txt "$URL/upload" | grep -c "$(md5sum < /srv/www/hello.txt | cut -c1-32)"
  1
  $ cmp /srv/www/hello.txt /var/lib/tvrhttpd/hello.txt && echo stored
  stored
  $ curl -s -o /dev/null -w '%{http_code}\n' -d username=admin -d password=admin "$URL/login"
  503
  $ kill $httpd; wait $httpd; echo "status $?"
  status 0
  $ grep -c "login check of uid $(id -u nobody) refused by the system bus: Access denied" httpd.err
  1

The device tokens' key the first one made is its user's alone: a web
server run as root will not trust it, and says why before it listens:

  $ ls -ld /var/lib/tvrhttpd/keys /var/lib/tvrhttpd/keys/device.key | cut -d' ' -f1,3
  drwx------ nobody
  -rw------- nobody
  $ /tmp/web/prefix/bin/tvrhttpd -l 127.0.0.1:0 -d /srv/www --login; echo "status $?"
  tvrhttpd: cannot use the device key /var/lib/tvrhttpd/keys/device.key: it belongs to uid 65534, not to uid 0 that this process runs as
  status 1

The same login from a web server run as root, with a key of its own,
passes (the first one's output removed first, so that the wait reads the
new one's):

  $ rm -f httpd.out httpd.err
  $ /tmp/web/prefix/bin/tvrhttpd -l 127.0.0.1:0 -d /srv/www --login --device-key /tmp/web/device.key > httpd.out 2> httpd.err &
  $ httpd=$!
  $ up grep -qs '^listening on' httpd.out
  $ URL="http://$(sed -n 's/^listening on //p' httpd.out)"
  $ curl -s -o /dev/null -w '%{http_code}\n' -d username=admin -d password=admin "$URL/login"
  200
  $ kill $httpd; wait $httpd; echo "status $?"
  status 0

The client host as its unit starts it, with the options of the installed
/etc/default example: it goes to the background once it runs:

  $ . $D/dmbus_client
  $ exec=$(sed -n 's/^ExecStart=//p' $P/lib/systemd/system/dmbus-client.service)
  $ echo "$exec" | sed "s|$P|PREFIX|"
  PREFIX/bin/dmbus_client -n dmbus_client $DMBUS_CLIENT_OPTIONS
  $ eval "$exec"; echo "status $?"
  status 0
  $ up test -s /var/run/dmbus_client.pid && kill -0 $(cat /var/run/dmbus_client.pid) && echo "client runs"
  client runs
  $ kill $(cat /var/run/dmbus_client.pid) && gone dmbus_client

Stopped in the reverse order, each by its pid file, which goes with it:

  $ for n in example acctsvc dmbus_sysbus; do kill $(cat /var/run/$n.pid) && gone $n && echo "$n stopped"; done
  example stopped
  acctsvc stopped
  dmbus_sysbus stopped
  $ test -e /var/run/dmbus_sys || echo "no socket"
  no socket
