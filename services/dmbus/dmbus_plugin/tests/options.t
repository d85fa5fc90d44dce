The plug-in host's help text, on standard output, and exit status -1:

  $ dmbus_plugin -h
  
  Usage: dmbus_plugin [OPTIONS] 
  Start a DMBUS plugin
  
  Mandatory arguments to long options are mandatory for short options too.
  
  OPTIONS
     -h, --help                     Print this help
     -v, --verbose[=level]          Increase the debug output level
     -f, --foreground               Keep in foreground
     -o, --output=stdout|syslog     Trace output destination
     -I  --ipc=name                 IPC listen socket name
     -A  --tcp_address=address      TCP listen socket address
     -P  --tcp_port=port            TCP listen socket port
     -n  --name=name                Connection name, used in debugging information
     -N  --namespace=name           Namespace
     -c  --config=file              File containing data model definition
     -p  --priority=PRIOR           Set the nice value
     -U  --user-connections=N       Connections one user or address may have at the listen sockets
                                    (64; 0: no limit; root and the host's own user aside)
     -T  --connections=N            Connections at the listen sockets together (1024; never past
                                    the descriptor limit less a quarter of it, 64 at most)
     -a  --args                     Start of arguments that has to be passed to the plugin
  
  [255]
  $ dmbus_plugin -h > help.txt; echo $?
  255

Option errors: getopt's complaint on standard error, the same help, exit
status -1; no trace is opened (the -f -v rows would print it) and no pid
file is written. -F is declared but has no effect of its own; the long
option is spelled "forground" here.

  $ for args in "-x" "-o" "--verbose" "--forground" "--foreground x" "-F x" "-f -v -v -v -v -x" "-f -v -v -v -v -F x" "-I" "-c"; do
  >   dmbus_plugin $args > out 2> err; status=$?
  >   cmp -s out help.txt && same=help || same=DIFFERENT
  >   echo "$args: $status $same [$(cat err)]"
  > done
  -x: 255 help [dmbus_plugin: invalid option -- 'x']
  -o: 255 help [dmbus_plugin: option requires an argument -- 'o']
  --verbose: 255 help [dmbus_plugin: option '--verbose' requires an argument]
  --forground: 255 help [dmbus_plugin: option '--forground' requires an argument]
  --foreground x: 255 help [dmbus_plugin: unrecognized option '--foreground']
  -F x: 255 help []
  -f -v -v -v -v -x: 255 help [dmbus_plugin: invalid option -- 'x']
  -f -v -v -v -v -F x: 255 help []
  -I: 255 help [dmbus_plugin: option requires an argument -- 'I']
  -c: 255 help [dmbus_plugin: option requires an argument -- 'c']
  $ ls /var/run/ | grep -c '\.pid$'
  0
  [1]

A value an option cannot take, or half a TCP address (which would open no
socket): one line on standard error naming what is wrong, exit status -1,
no help, no trace (the -f -v row would print one) and nothing started.

  $ mkdir sockets
  $ for args in "-P 99999" "-P 0" "-P abc" "-P 80x" "-A 999.1.1.1" "-A 1.2.3" "-A ::g" \
  >             "-I /nonexistent/p.sock" "-I sockets/missing/p.sock" "-p 20" "-p x" "--verbose=abc" \
  >             "-f -v --verbose=12x" "-A 127.0.0.1" "-P 8080" "-A 127.0.0.1 -c d.odl" "-P 8080 -c d.odl" \
  >             "-U -1" "--user-connections=2147483648" "-T 0" "-T x"; do
  >   dmbus_plugin $args > out 2> err; echo "$args: $? [$(cat out)] $(cat err)"
  > done
  -P 99999: 255 [] dmbus_plugin: invalid value '99999' for -P: a port number from 1 to 65535
  -P 0: 255 [] dmbus_plugin: invalid value '0' for -P: a port number from 1 to 65535
  -P abc: 255 [] dmbus_plugin: invalid value 'abc' for -P: a port number from 1 to 65535
  -P 80x: 255 [] dmbus_plugin: invalid value '80x' for -P: a port number from 1 to 65535
  -A 999.1.1.1: 255 [] dmbus_plugin: invalid value '999.1.1.1' for -A: an IP address or a host name that resolves
  -A 1.2.3: 255 [] dmbus_plugin: invalid value '1.2.3' for -A: an IP address or a host name that resolves
  -A ::g: 255 [] dmbus_plugin: invalid value '::g' for -A: an IP address or a host name that resolves
  -I /nonexistent/p.sock: 255 [] dmbus_plugin: invalid value '/nonexistent/p.sock' for -I: a socket path in an existing directory
  -I sockets/missing/p.sock: 255 [] dmbus_plugin: invalid value 'sockets/missing/p.sock' for -I: a socket path in an existing directory
  -p 20: 255 [] dmbus_plugin: invalid value '20' for -p: a nice value from -20 to 19
  -p x: 255 [] dmbus_plugin: invalid value 'x' for -p: a nice value from -20 to 19
  --verbose=abc: 255 [] dmbus_plugin: invalid value 'abc' for --verbose: a trace level, a whole number from 0
  -f -v --verbose=12x: 255 [] dmbus_plugin: invalid value '12x' for --verbose: a trace level, a whole number from 0
  -A 127.0.0.1: 255 [] dmbus_plugin: -A needs -P (the port to listen on)
  -P 8080: 255 [] dmbus_plugin: -P needs -A (the address to listen on)
  -A 127.0.0.1 -c d.odl: 255 [] dmbus_plugin: -A needs -P (the port to listen on)
  -P 8080 -c d.odl: 255 [] dmbus_plugin: -P needs -A (the address to listen on)
  -U -1: 255 [] dmbus_plugin: invalid value '-1' for -U: a number of connections from 0 (no limit)
  --user-connections=2147483648: 255 [] dmbus_plugin: invalid value '2147483648' for -U: a number of connections from 0 (no limit)
  -T 0: 255 [] dmbus_plugin: invalid value '0' for -T: a number of connections from 1
  -T x: 255 [] dmbus_plugin: invalid value 'x' for -T: a number of connections from 1
  $ ls sockets /var/run/ | grep -c -e '\.pid$' -e '\.sock$'
  0
  [1]

A start that fails says why in one line on standard error, starting with
the host's name, whatever the trace level, beside the line on standard
output, in the foreground and before going to the background (where the
trace goes to syslog):

  $ export DMBUS_SYSTEM=$PWD/none
  $ printf 'object Broken\n  param nosuchtype X\n' > broken.odl
  $ for args in "-f -c broken.odl" "-c broken.odl" "-f -c missing.odl" "-f -n acct -c $PWD/empty.odl"; do
  >   touch empty.odl
  >   dmbus_plugin $args > out 2> err; echo "$? [$(cat out)] $(sed "s|$PWD|TEST|g" err)"
  > done
  255 [dmbus plugin (dmbus_plugin) failed to initialize] dmbus_plugin: cannot load the definition broken.odl: broken.odl:1:1: object without end (not started; add -f -v for the trace)
  255 [dmbus plugin (dmbus_plugin) failed to initialize] dmbus_plugin: cannot load the definition broken.odl: broken.odl:1:1: object without end (not started; add -f -v for the trace)
  255 [dmbus plugin (dmbus_plugin) failed to initialize] dmbus_plugin: cannot load the definition missing.odl: * (not started; add -f -v for the trace) (glob)
  255 [dmbus plugin (acct) failed to initialize] acct: cannot connect to the system bus at TEST/none: No such file or directory, and no listen socket of its own (-I, -A and -P) (not started; add -f -v for the trace)

The operator limits the entries one load builds (2,097,152 by default) for
every program that loads with DMBUS_LOAD_ENTRIES; a value that is no whole
number from 1 up refuses the load rather than fall back to a default. With
room, the load passes and the start goes on to the missing system bus:

  $ printf 'object Two\n  param uint32 A\n  param uint32 B\nend\n' > two.odl
  $ for v in 2 3 x 0 -3 ""; do
  >   DMBUS_LOAD_ENTRIES=$v dmbus_plugin -f -c two.odl > out 2> err; echo "$? $(sed "s|$PWD|TEST|g" err)"
  > done
  255 dmbus_plugin: cannot load the definition two.odl: two.odl:3:16: the load builds more than its limit of 2 entries (DMBUS_LOAD_ENTRIES) (not started; add -f -v for the trace)
  255 dmbus_plugin: cannot connect to the system bus at TEST/none: No such file or directory, and no listen socket of its own (-I, -A and -P) (not started; add -f -v for the trace)
  255 dmbus_plugin: cannot load the definition two.odl: two.odl: DMBUS_LOAD_ENTRIES holds no whole number of entries from 1 up (not started; add -f -v for the trace)
  255 dmbus_plugin: cannot load the definition two.odl: two.odl: DMBUS_LOAD_ENTRIES holds no whole number of entries from 1 up (not started; add -f -v for the trace)
  255 dmbus_plugin: cannot load the definition two.odl: two.odl: DMBUS_LOAD_ENTRIES holds no whole number of entries from 1 up (not started; add -f -v for the trace)
  255 dmbus_plugin: cannot load the definition two.odl: two.odl: DMBUS_LOAD_ENTRIES holds no whole number of entries from 1 up (not started; add -f -v for the trace)

DMBUS_LOAD_FILES limits the files one load opens (1,024 by default), the
definition and each include, the same way:

  $ printf 'include "two.odl"\n' > inc.odl
  $ for v in 1 2 x; do
  >   DMBUS_LOAD_FILES=$v dmbus_plugin -f -c inc.odl > out 2> err; echo "$? $(sed "s|$PWD|TEST|g" err)"
  > done
  255 dmbus_plugin: cannot load the definition inc.odl: inc.odl:1:9: the load opens more files than its limit of 1 files (DMBUS_LOAD_FILES) (not started; add -f -v for the trace)
  255 dmbus_plugin: cannot connect to the system bus at TEST/none: No such file or directory, and no listen socket of its own (-I, -A and -P) (not started; add -f -v for the trace)
  255 dmbus_plugin: cannot load the definition inc.odl: inc.odl: DMBUS_LOAD_FILES holds no whole number of files from 1 up (not started; add -f -v for the trace)

Without -c the host serves an empty data model: with the system bus
reachable and no socket of its own it starts, and its started notification
carries no Object parameter (a watch on the router prints it):

  $ mkdir -m 0755 /run/pl && export DMBUS_SYSTEM=/run/pl/sys.sock
  $ trap 'kill $(jobs -p) 2>/dev/null' EXIT
  $ dmbus_sysbus -f > sysbus.log 2>&1 &
  $ echo $! > sysbus.pid
  $ for i in $(seq 600); do [ -S $DMBUS_SYSTEM ] && break; sleep 0.1; done
  $ dmbus_dump -c -U "dmbus://ipc:{$DMBUS_SYSTEM}/" > watch.out 2>&1 &
  $ echo $! > watch.pid
  $ for i in $(seq 600); do grep -qs "request start" watch.out && break; sleep 0.1; done
  $ dmbus_plugin -f -n empty > empty.out 2> empty.err &
  $ echo $! > empty.pid
  $ for i in $(seq 600); do grep -qs "Application Started" watch.out && break; sleep 0.1; done
  $ sed -n '/^====/,/^====/p' watch.out
  ===========================================================================
  	Type.........: 10/empty (Application Started) (esc)
  	Object Path..:  (esc)
  ===========================================================================
  $ kill $(cat empty.pid); wait $(cat empty.pid); echo "status $?"; cat empty.err
  status 0

A listen socket the host was asked for and cannot have stops the start: a
socket path in use, a TCP port taken, a privileged port for a plain user.

  $ mkdir -m 0755 /tmp/plain && cp "$GW_BUILD_DIR/bin/dmbus_plugin" /tmp/plain/ && cp -P "$GW_BUILD_DIR"/lib/*.so* /tmp/plain/
  $ plain() { setpriv --reuid=nobody --regid=nogroup --clear-groups env LD_LIBRARY_PATH=/tmp/plain /tmp/plain/dmbus_plugin "$@"; }
  $ /usr/bin/python3 -c 'import socket, time
  > s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
  > print(s.getsockname()[1], flush=True); time.sleep(3600)' > port &
  $ echo $! > holder.pid
  $ for i in $(seq 600); do [ -s port ] && break; sleep 0.1; done
  $ dmbus_plugin -f -n sock -I $DMBUS_SYSTEM; echo "status $?"
  dmbus plugin (sock) failed to initialize
  sock: cannot listen on /run/pl/sys.sock: Address already in use (not started; add -f -v for the trace)
  status 255
  $ dmbus_plugin -n tcp -A 127.0.0.1 -P $(cat port) 2>&1 | sed "s/ $(cat port):/ PORT:/"; echo "status ${PIPESTATUS[0]}"
  dmbus plugin (tcp) failed to initialize
  tcp: cannot listen on TCP 127.0.0.1 port PORT: Address already in use (not started; add -f -v for the trace)
  status 255
  $ plain -f -n low -A 127.0.0.1 -P 80; echo "status $?"
  dmbus plugin (low) failed to initialize
  low: cannot listen on TCP 127.0.0.1 port 80: Permission denied (not started; add -f -v for the trace)
  status 255
  $ kill $(cat holder.pid)

The router keeps an object for the first host that announced it: a second
host for the same objects does not start, in the foreground or before it
goes to the background, and names them; a host some of whose objects are
taken says so for each and serves the rest.

  $ printf 'object Alpha\nend\nobject Beta\nend\n' > /run/pl/two.odl
  $ printf 'object Beta\nend\nobject Gamma\nend\n' > /run/pl/three.odl
  $ printf 'object Delta\nend\n' > /run/pl/delta.odl
  $ chmod 0644 /run/pl/*.odl
  $ dmbus_plugin -f -n first -c /run/pl/two.odl > first.out 2> first.err &
  $ echo $! > first.pid
  $ for i in $(seq 600); do dmbus_dump -S -U "dmbus://ipc:{$DMBUS_SYSTEM}/Beta" > /dev/null 2>&1 && break; sleep 0.1; done
  $ dmbus_plugin -f -n second -c /run/pl/two.odl; echo "status $?"
  dmbus plugin (second) failed to initialize
  second: object Alpha refused by the system bus: served by first; object Beta refused by the system bus: served by first (not started; add -f -v for the trace)
  status 255
  $ dmbus_plugin -n second -c /run/pl/two.odl; echo "status $?"
  dmbus plugin (second) failed to initialize
  second: object Alpha refused by the system bus: served by first; object Beta refused by the system bus: served by first (not started; add -f -v for the trace)
  status 255
  $ ls /var/run | grep -c second
  0
  [1]
  $ dmbus_plugin -f -n third -c /run/pl/three.odl > third.out 2> third.err &
  $ echo $! > third.pid
  $ for i in $(seq 600); do dmbus_dump -S -U "dmbus://ipc:{$DMBUS_SYSTEM}/Gamma" > /dev/null 2>&1 && break; sleep 0.1; done
  $ cat third.err
  third: object Beta refused by the system bus: served by first
  $ dmbus_dump -U "dmbus://ipc:{$DMBUS_SYSTEM}/Gamma" | grep -v -e @ -e 'total time'
  Gamma
  
  Object count              : 1 (average time * sec/object) (glob)
  Parameter count           : 0

A user the router takes no announcements from (it takes them from root and
its own user) does not start either:

  $ plain -f -n mine -c /run/pl/delta.odl; echo "status $?"
  dmbus plugin (mine) failed to initialize
  mine: object Delta refused by the system bus: it takes no objects from uid 65534 (not started; add -f -v for the trace)
  status 255

  $ for f in third first watch sysbus; do kill $(cat $f.pid); wait $(cat $f.pid); done
  $ cat first.err
