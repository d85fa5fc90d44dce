Discovery from the bus, with the caller's own rights: list gives the paths
below a path, describe what an object offers (its parameters, functions and
events) as its definition on the bus has it. The completion script installed
with the tool completes commands, options and, from the bus, paths and
names.

  $ . "$TESTDIR/bus.sh"
  $ cp "$P/lib/acctsvc/acctsvc-acls.odl" "$ACCTSVC_LIB_DIR/"
  $ start_host example "$P/lib/example/example.odl" Example
  $ start_host acctsvc "$P/lib/acctsvc/acctsvc.odl" UserManagement

list: the object and every object, template and instance below it, one path
a line; without a path the whole bus. -j adds the kind, and an instance's
key:

  $ dmbus_cli list Example
  Example
  Example.Counter
  Example.Counter.1
  Example.Counter.2
  $ dmbus_cli list | grep -v '^UserManagement\.' | sort
  Example
  Example.Counter
  Example.Counter.1
  Example.Counter.2
  UserManagement
  $ dmbus_cli -j list Example.Counter.errors
  [{"path":"Example.Counter.2","kind":"instance","key":"errors"}]
  $ diff <(dmbus_cli list UserManagement.Group) <(as_nobody list UserManagement.Group) && echo same
  same

describe: an object, a template, an instance by key, one function, and the
same in JSON:

  $ dmbus_cli describe Example
  object Example
  parameter string Description r
  parameter datetime Started r volatile
  parameter uint32 CounterNumberOfEntries r volatile
  function uint64 total()
  event changed
  $ dmbus_cli describe Example.Counter
  template Example.Counter
  parameter string Name rw persistent
  parameter uint32 Value rw persistent
  parameter uint32 Step rw persistent
  function uint32 increment(in uint32 by)
  function bool read(out uint32 value, out uint32 step)
  event added
  event deleted
  $ dmbus_cli describe Example.Counter.visits
  instance Example.Counter.1 key visits
  parameter string Name rw persistent
  parameter uint32 Value rw persistent
  parameter uint32 Step rw persistent
  function uint32 increment(in uint32 by)
  function bool read(out uint32 value, out uint32 step)
  event changed
  event deleted
  $ dmbus_cli describe Example.Counter.1 read
  function bool read(out uint32 value, out uint32 step)
  $ dmbus_cli -j describe Example.Counter.1 increment
  {"name":"increment","type":"uint32","arguments":[{"name":"by","type":"uint32","direction":"in"}]}
  $ dmbus_cli -j describe Example.Counter.1 Step
  {"name":"Step","type":"uint32","rights":"rw","flags":["persistent"]}
  $ dmbus_cli -j describe Example
  {"path":"Example","kind":"object","read_only":false,"parameters":[{"name":"Description","type":"string","rights":"r","flags":[]},{"name":"Started","type":"datetime","rights":"r","flags":["volatile"]},{"name":"CounterNumberOfEntries","type":"uint32","rights":"r","flags":["volatile"]}],"functions":[{"name":"total","type":"uint64","arguments":[]}],"events":["changed"]}

What it shows is what the caller may use: root may call the account
functions and read the accounts' values, nobody neither:

  $ both describe UserManagement authenticate
  nobody:
  dmbus_cli: describe UserManagement: no parameter or function authenticate that you may see
  [1]
  root:
  function bool authenticate(in variant name, in string password)
  [0]
  $ both describe UserManagement.User.admin
  nobody:
  instance UserManagement.User.1 key admin
  event deleted
  [0]
  root:
  instance UserManagement.User.1 key admin
  parameter string UserName rw persistent
  parameter uint32 UID rw persistent
  parameter string Password rw persistent
  parameter string Salt rw persistent
  parameter string PasswordType rw persistent
  parameter bool Enable rw persistent
  parameter string UserGroupParticipation rw persistent
  parameter bool AllowFTPAccess rw volatile
  parameter bool AllowHTTPAccess rw volatile
  parameter bool RemoteAccessCapable rw volatile
  event changed
  event deleted
  [0]
  $ as_nobody describe UserManagement | grep -c '^function'
  0
  [1]
  $ dmbus_cli describe UserManagement | grep '^function'
  function bool addUser(in variant name, in string password, in variant groups, in bool enable)
  function bool changeUser(in variant name, in string password, in variant groups, in bool enable)
  function bool changePassword(in variant name, in string password)
  function bool removeUser(in variant name)
  function bool removeUsers(in variant name)
  function bool addGroup(in variant name, in bool enable)
  function bool changeGroup(in variant name, in bool enable)
  function bool removeGroup(in variant name)
  function bool addUserToGroups(in variant name, in variant groups)
  function bool removeUserFromGroups(in variant name, in variant groups)
  function bool authenticate(in variant name, in string password)
  function map getUser(in variant name)
  function list getUsers(in variant name)
  function list getGroups()
  function bool getUsersAndGroups(out list users, out list groups)

Completion: the script is where bash-completion looks, beside the program:

  $ . "$P/share/bash-completion/completions/dmbus_cli"
  $ complete -p dmbus_cli
  complete -F _dmbus_cli dmbus_cli
  $ comp() { COMP_LINE=$1 COMP_POINT=${#1} _dmbus_cli; printf '%s\n' "${COMPREPLY[@]}"; }
  $ comp 'dmbus_cli '
  get
  set
  add
  del
  call
  find
  watch
  setting
  list
  describe
  help
  $ comp 'dmbus_cli -j de'
  del
  describe
  $ comp 'dmbus_cli get --t'
  --timeout=
  $ comp 'dmbus_cli help wa'
  watch
  $ comp 'dmbus_cli get Ex'
  Example
  $ comp 'dmbus_cli -t 5 set Example.C'
  Example.Counter
  $ comp 'dmbus_cli describe Example.Counter.'
  Example.Counter.1
  Example.Counter.2
  $ comp 'dmbus_cli call Example.Counter.1 '
  increment
  read
  $ comp 'dmbus_cli set Example.Counter.1 Value=3 S'
  Step=
  $ comp 'dmbus_cli describe Example.Counter.1 '
  Name
  Value
  Step
  increment
  read
  $ comp 'dmbus_cli -U dmbus://ipc:{/run/none} get Ex'
  

  $ stop acctsvc.pid
  $ stop example.pid
  $ stop sysbus.pid
