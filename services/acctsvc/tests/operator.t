The account plug-in as an operator meets it: the router and the plug-in
host, function calls through dmbus_client with the acctsvc_call module, and
what root and a plain user read with dmbus_dump.

  $ mkdir -p /run/op && export DMBUS_SYSTEM=/run/op/sys.sock
  $ L="$GW_BUILD_DIR/lib"
  $ cp "$L/acctsvc/acctsvc-acls.odl" "$ACCTSVC_LIB_DIR/"
  $ trap 'kill $(jobs -p) 2>/dev/null' EXIT
  $ dmbus_sysbus -f > sysbus.log 2>&1 &
  $ echo $! > sysbus.pid
  $ for i in $(seq 300); do [ -S $DMBUS_SYSTEM ] && break; sleep 0.1; done
  $ dmbus_plugin -f -n acctsvc -c "$L/acctsvc/acctsvc.odl" > host.log 2>&1 &
  $ echo $! > host.pid
  $ U="dmbus://ipc:{$DMBUS_SYSTEM}/UserManagement"
  $ for i in $(seq 300); do dmbus_dump -S -U "$U" > /dev/null 2>&1 && break; sleep 0.1; done
  $ call() { dmbus_client -f -n acctsvc_call -s "$L/acctsvc_call.so" -a "$@" 2>/dev/null; echo "status $?"; }

An answer is printed with status 0, a false one included; an error answer
(a user that exists, a function that does not, a missing argument) is
printed with status 1:

  $ call addUser bob 'Bob-pass-77' http
  addUser -> true
  status 0
  $ call authenticate bob 'wrong'
  authenticate -> false
  status 0
  $ call addUser bob 'Bob-pass-77' http
  addUser error 0x30019: Already exists ()
  addUser -> false
  status 1
  $ call nosuchfunction
  nosuchfunction error 0x3000a: Not found (nosuchfunction)
  nosuchfunction -> null
  status 1
  $ call authenticate
  authenticate error 0x3000f: Missing argument (name)
  authenticate -> false
  status 1

Root reads the accounts' values. A plain user may see the default user but
not its values: they are left out, never shown as empty or zero values
that look real.

  $ dmbus_dump -U "$U/User/1" | grep -e '^UserManagement' | grep -v -e Password -e Salt
  UserManagement.User.1
  UserManagement.User.1.UserName=admin
  UserManagement.User.1.UID=1
  UserManagement.User.1.Enable=true
  UserManagement.User.1.UserGroupParticipation=admin
  UserManagement.User.1.AllowFTPAccess=false
  UserManagement.User.1.AllowHTTPAccess=false
  UserManagement.User.1.RemoteAccessCapable=false
  $ mkdir -m 0755 /tmp/plain && cp "$GW_BUILD_DIR/bin/dmbus_dump" /tmp/plain/ && cp -P "$L"/*.so* /tmp/plain/
  $ plain() { setpriv --reuid=nobody --regid=nogroup --clear-groups env LD_LIBRARY_PATH=/tmp/plain /tmp/plain/dmbus_dump "$@"; }
  $ plain -U "$U/User/1" | grep -e '^UserManagement'
  UserManagement.User.1
  $ plain -D 0 -U "$U" | grep -e '^UserManagement'
  UserManagement

An answer that cannot be written is a failed call, said on standard error
in the host's name; a wrong DMBUS_SYSTEM is said with the socket tried
instead, and without a bus the call does not start:

  $ dmbus_client -f -n acctsvc_call -s "$L/acctsvc_call.so" -a getUsers > /dev/full; echo "status $?"
  acctsvc_call: cannot write the answer of getUsers: No space left on device
  status 1
  $ DMBUS_SYSTEM=/run/op/none dmbus_client -f -n acctsvc_call -s "$L/acctsvc_call.so" -a getUsers; echo "status $?"
  acctsvc_call: no system bus (/run/op/none (DMBUS_SYSTEM): No such file or directory, dmbus://ipc:{/var/run/dmbus_sys}: No such file or directory); it connects once one comes up
  dmbus client (acctsvc_call) failed to initialize
  acctsvc_call: module */acctsvc_call.so: dmbus_client_initialize failed; no system bus (/run/op/none (DMBUS_SYSTEM): No such file or directory, dmbus://ipc:{/var/run/dmbus_sys}: No such file or directory) (not started; add -f -v for the trace) (glob)
  status 255

  $ kill $(cat host.pid); wait $(cat host.pid)
  $ kill $(cat sysbus.pid); wait $(cat sysbus.pid)
