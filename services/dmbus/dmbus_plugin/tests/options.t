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

A value an option cannot take, or options that do not make a host: one line
on standard error naming what is wrong, exit status -1, no help, no trace
(the -f -v row would print one) and nothing started.

  $ mkdir sockets
  $ for args in "-P 99999" "-P 0" "-P abc" "-P 80x" "-A 999.1.1.1" "-A 1.2.3" "-A ::g" \
  >             "-I /nonexistent/p.sock" "-I sockets/missing/p.sock" "-p 20" "-p x" "--verbose=abc" \
  >             "-f -v --verbose=12x" "" "-I sockets/p.sock" "-A 127.0.0.1" "-P 8080" "-A 127.0.0.1 -c d.odl" \
  >             "-P 8080 -c d.odl"; do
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
  : 255 [] dmbus_plugin: no definition file: -c FILE is required
  -I sockets/p.sock: 255 [] dmbus_plugin: no definition file: -c FILE is required
  -A 127.0.0.1: 255 [] dmbus_plugin: no definition file: -c FILE is required
  -P 8080: 255 [] dmbus_plugin: no definition file: -c FILE is required
  -A 127.0.0.1 -c d.odl: 255 [] dmbus_plugin: -A needs -P (the port to listen on)
  -P 8080 -c d.odl: 255 [] dmbus_plugin: -P needs -A (the address to listen on)
  $ ls sockets /var/run/ | grep -c -e '\.pid$' -e '\.sock$'
  0
  [1]

A start that fails says why on standard error whatever the trace level,
beside the line on standard output, in the foreground and before going to
the background (where the trace goes to syslog):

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
