dmbus_cli against the account plug-in acctsvc, as root and as the user
nobody (who sees that the accounts exist and nothing more).

  $ . "$TESTDIR/bus.sh"
  $ cp "$P/lib/acctsvc/acctsvc-acls.odl" "$ACCTSVC_LIB_DIR/"
  $ start_host acctsvc "$P/lib/acctsvc/acctsvc.odl" UserManagement

Functions with their arguments by name, typed from their declarations (a
variant argument takes a JSON list); an error answer fails with the bus's
reason:

  $ both call UserManagement addUser name=bob password=Bob-pass-77 groups='["http","ftp"]'
  nobody:
  dmbus_cli: call UserManagement: Access denied (addUser)
  [1]
  root:
  true
  [0]
  $ both call UserManagement addUser name=bob password=Bob-pass-77 groups=http
  nobody:
  dmbus_cli: call UserManagement: Access denied (addUser)
  [1]
  root:
  dmbus_cli: call UserManagement: Already exists
  [1]
  $ both call UserManagement authenticate name=bob password=wrong
  nobody:
  dmbus_cli: call UserManagement: Access denied (authenticate)
  [1]
  root:
  false
  [0]
  $ both call UserManagement authenticate name=bob password=Bob-pass-77
  nobody:
  dmbus_cli: call UserManagement: Access denied (authenticate)
  [1]
  root:
  true
  [0]
A password from standard input (or a file), so that it is on no command
line that others may list:

  $ printf 'Bob-pass-77\n' | dmbus_cli call UserManagement authenticate name=bob password=@-
  true
  $ dmbus_cli call UserManagement authenticate password=Bob-pass-77; echo "[$?]"
  dmbus_cli: call UserManagement: Missing argument (name)
  [1]
  $ dmbus_cli call UserManagement changeUser name=bob enable=maybe; echo "[$?]"
  dmbus_cli: call UserManagement: invalid value 'maybe' for enable: true, false, 1 or 0
  [2]

Lists and maps print as JSON, out-arguments as NAME=VALUE lines:

  $ dmbus_cli call UserManagement getUser name=bob
  {"name":"bob","enable":true,"groups":["http","ftp"]}
  $ dmbus_cli call UserManagement getUsersAndGroups
  true
  users=[{"name":"admin","enable":true,"groups":["admin"]},{"name":"bob","enable":true,"groups":["http","ftp"]}]
  groups=[{"name":"admin","enable":true},{"name":"remoteadmin","enable":true},{"name":"http","enable":true},{"name":"ftp","enable":true}]

Values: root reads them all (hashes left out here), nobody none of them;
only root changes them:

  $ both get UserManagement.User.bob | grep -v -e Password -e Salt
  nobody:
  UserManagement.User.2
  [0]
  root:
  UserManagement.User.2
  UserManagement.User.2.UserName=bob
  UserManagement.User.2.UID=2
  UserManagement.User.2.Enable=true
  UserManagement.User.2.UserGroupParticipation=http,ftp
  UserManagement.User.2.AllowFTPAccess=true
  UserManagement.User.2.AllowHTTPAccess=true
  UserManagement.User.2.RemoteAccessCapable=false
  [0]
  $ both set UserManagement.User.bob Enable=false
  nobody:
  dmbus_cli: set UserManagement.User.bob: Access denied (Enable)
  [1]
  root:
  [0]
  $ dmbus_cli call UserManagement authenticate name=bob password=Bob-pass-77
  false
  $ both add UserManagement.Group staff GroupName=staff
  nobody:
  dmbus_cli: add UserManagement.Group: Access denied
  [1]
  root:
  UserManagement.Group.5
  [0]
  $ both find 'UserManagement.Group.*.GroupName=staff'
  nobody:
  [0]
  root:
  UserManagement.Group.5
  UserManagement.Group.5.GroupName=staff
  UserManagement.Group.5.GID=5
  UserManagement.Group.5.Enable=true
  [0]
  $ both del UserManagement.Group.staff
  nobody:
  dmbus_cli: del UserManagement.Group.staff: Access denied (UserManagement.Group.5)
  [1]
  root:
  [0]
  $ both setting acctsvc TraceLevel=400
  nobody:
  dmbus_cli: setting acctsvc: the bus passes settings on only from root or from its own user (uid 0)
  [1]
  root:
  [0]

watch: nobody learns that an account came, never its values; root sees
them change. Groups added until both watches show one probe the
subscriptions:

  $ /tmp/plain/as_nobody watch UserManagement > nobody.out 2>&1 &
  $ echo $! > nobody.pid
  $ dmbus_cli watch UserManagement > root.out 2>&1 &
  $ echo $! > root.pid
  $ for i in $(seq 300); do dmbus_cli add UserManagement.Group probe$i > /dev/null; grep -qs added nobody.out && grep -qs added root.out && break; sleep 0.1; done
  $ dmbus_cli call UserManagement addUser name=carol password=Carol-pass-99 groups=ftp
  true
  $ dmbus_cli set UserManagement.User.carol Enable=false
  $ for i in $(seq 300); do grep -qs "User.3.Enable=false" root.out && grep -qs "User.3" nobody.out && break; sleep 0.1; done
  $ kill -INT $(cat nobody.pid) $(cat root.pid); for w in nobody root; do wait $(cat $w.pid); echo "$w [$?]"; done
  nobody [0]
  root [0]
  $ grep -v Group nobody.out
  added UserManagement.User.3
  $ grep -e "added UserManagement.User" -e "User.3.Enable" -e "User.3.UserName" root.out
  added UserManagement.User.3
  changed UserManagement.User.3.UserName=carol
  changed UserManagement.User.3.Enable=true
  changed UserManagement.User.3.Enable=false

  $ stop acctsvc.pid
  $ stop sysbus.pid
