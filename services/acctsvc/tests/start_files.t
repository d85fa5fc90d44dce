The files the account plug-in keeps in /tmp, as another user may leave
them: a FIFO of nobody's at the saved configuration's path and at the
password image's path. The host never waits on them: it says what it
found and starts as a first start. A start that fails names the file and
the reason in one line.

  $ mkdir -p /run/sf && export DMBUS_SYSTEM=/run/sf/sys.sock
  $ L="$GW_BUILD_DIR/lib"
  $ cp "$L/acctsvc/acctsvc-acls.odl" "$ACCTSVC_LIB_DIR/"
  $ dmbus_sysbus -f > sysbus.log 2>&1 &
  $ echo $! > sysbus.pid
  $ for i in $(seq 100); do [ -S $DMBUS_SYSTEM ] && break; sleep 0.1; done
  $ mkfifo -m 0666 /tmp/acctsvc-config.odl /tmp/dmbuspasswd
  $ chown nobody /tmp/acctsvc-config.odl /tmp/dmbuspasswd
  $ dmbus_plugin -f -n acctsvc -c "$L/acctsvc/acctsvc.odl" > host.log 2> host.err &
  $ echo $! > host.pid
  $ U="dmbus://ipc:{$DMBUS_SYSTEM}/UserManagement"
  $ for i in $(seq 600); do dmbus_dump -S -U "$U" > /dev/null 2>&1 && break; sleep 0.1; done
  $ dmbus_dump -U "$U/User/1" | grep UserName=
  UserManagement.User.1.UserName=admin
  $ cat host.err
  acctsvc: not loading /tmp/acctsvc-config.odl: a FIFO owned by uid 65534, not ours (starting without it)
  acctsvc: replacing /tmp/dmbuspasswd: a FIFO owned by uid 65534
  $ stat -c '%F %u %a %s' /tmp/dmbuspasswd
  regular file 0 644 24072
  $ kill $(cat host.pid); wait $(cat host.pid)

A link that loops at the saved configuration's path cannot even be
checked for reading; it is said as any stranger is, not taken for no file.

  $ rm -f /tmp/acctsvc-config.odl && ln -s /tmp/acctsvc-config.odl /tmp/acctsvc-config.odl
  $ dmbus_plugin -f -n acctsvc -c "$L/acctsvc/acctsvc.odl" > host.log 2> host.err &
  $ echo $! > host.pid
  $ for i in $(seq 600); do dmbus_dump -S -U "$U" > /dev/null 2>&1 && break; sleep 0.1; done
  $ kill $(cat host.pid); wait $(cat host.pid)
  $ head -n 1 host.err
  acctsvc: not loading /tmp/acctsvc-config.odl: a symbolic link, not ours (starting without it)

A missing access-rights file, and a saved configuration of ours that does
not load: the start fails, naming that file and why.

  $ rm -f /tmp/acctsvc-config.odl "$ACCTSVC_LIB_DIR/acctsvc-acls.odl"
  $ dmbus_plugin -f -n acctsvc -c "$L/acctsvc/acctsvc.odl" 2>&1 > /dev/null; echo "status $?"
  acctsvc: cannot load the definition */acctsvc.odl: */acctsvc.odl:*: dmbus_plugin_initialize of acctsvc.so failed: */acctsvc-acls.odl: cannot open: No such file or directory (not started; add -f -v for the trace) (glob)
  status 255
  $ cp "$L/acctsvc/acctsvc-acls.odl" "$ACCTSVC_LIB_DIR/"
  $ printf 'object UserManagement\n  nonsense\nend\n' > /tmp/acctsvc-config.odl && chmod 0600 /tmp/acctsvc-config.odl
  $ dmbus_plugin -f -n acctsvc -c "$L/acctsvc/acctsvc.odl" 2>&1 > /dev/null; echo "status $?"
  acctsvc: cannot load the definition */acctsvc.odl: */acctsvc.odl:*: dmbus_plugin_initialize of acctsvc.so failed: /tmp/acctsvc-config.odl:2:3: unknown keyword nonsense (not started; add -f -v for the trace) (glob)
  status 255

A save that cannot be made as the host stops is said, with the file and
why: here a directory stands at the saved configuration's path.

  $ rm -f /tmp/acctsvc-config.odl && mkdir /tmp/acctsvc-config.odl
  $ dmbus_plugin -f -n acctsvc -c "$L/acctsvc/acctsvc.odl" > host.log 2> host.err &
  $ echo $! > host.pid
  $ for i in $(seq 600); do dmbus_dump -S -U "$U" > /dev/null 2>&1 && break; sleep 0.1; done
  $ dmbus_client -f -s "$L/acctsvc_call.so" -a addUser bob 'Bob-pass-77' http 2>/dev/null
  addUser -> true
  $ kill $(cat host.pid); wait $(cat host.pid)
  $ cat host.err
  acctsvc: not loading /tmp/acctsvc-config.odl: a directory owned by uid 0, not ours (starting without it)
  acctsvc: stopping with unsaved changes: /tmp/acctsvc-config.odl: not saving /tmp/acctsvc-config.odl: cannot rename /tmp/.acctsvc-config.odl.*: Is a directory (glob)

  $ kill $(cat sysbus.pid); wait $(cat sysbus.pid)
