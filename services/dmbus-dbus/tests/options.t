The bridge's help text, on standard output, and exit status -1:

  $ dmbus_bridge -h
  
  Usage: dmbus_bridge [OPTIONS] 
  Start a DMBUS bridge
  
  Mandatory arguments to long options are mandatory for short options too.
  
  OPTIONS
     -h, --help                     Print this help
     -v, --verbose[=level]          Increase the debug output level
     -f, --foreground               Keep in foreground
                                    Default: daemonize
     -o, --output=stdout|syslog     Trace output destination
                                    Default: stdout in foreground syslog when daemonized
     -u  --dmbus-uri=URI              DMBUS address
                                    Default: dmbus://ipc:[/var/run/dmbus_sys]
     -n  --name=name                Connection name, used in debugging information
     -p  --priority=PRIOR           Set the nice value
                                    Default: 0
     -t  --dbus-type=TYPE           DBus type to connect to (session | system)
                                    Default: session
     -s  --dbus-service-name=NAME   Service name to use when connecting to dbus
                                    Default: com.tevrano.dm
     -P                             Prefix object paths and interfaces with service name
     -L                             Convert dmbus variant list into dbus array of variants
     -N                             Use named arguments. Last argument for dbus is a array of strings with names
  
  [255]
  $ dmbus_bridge -h > help.txt; echo $?
  255

Option errors: getopt's complaint on standard error, the same help, exit
status -1; no trace is opened (the -f -v rows would print one) and nothing
else runs. The help advertises --foreground and --verbose[=level], but the
long options are "forground" and "verbose" with a required value.

  $ for args in "-x" "--foreground" "--verbose" "--forground" "--use-interface" "--use-object" "-o" "-f -v -v -v -v -x" "-f -v -v -v -v --use-object" "-t" "-s" "-u"; do
  >   dmbus_bridge $args > out 2> err; status=$?
  >   cmp -s out help.txt && same=help || same=DIFFERENT
  >   echo "$args: $status $same [$(cat err)]"
  > done
  -x: 255 help [dmbus_bridge: invalid option -- 'x']
  --foreground: 255 help [dmbus_bridge: unrecognized option '--foreground']
  --verbose: 255 help [dmbus_bridge: option '--verbose' requires an argument]
  --forground: 255 help [dmbus_bridge: option '--forground' requires an argument]
  --use-interface: 255 help []
  --use-object: 255 help []
  -o: 255 help [dmbus_bridge: option requires an argument -- 'o']
  -f -v -v -v -v -x: 255 help [dmbus_bridge: invalid option -- 'x']
  -f -v -v -v -v --use-object: 255 help []
  -t: 255 help [dmbus_bridge: option requires an argument -- 't']
  -s: 255 help [dmbus_bridge: option requires an argument -- 's']
  -u: 255 help [dmbus_bridge: option requires an argument -- 'u']

Trace level and output: -v -v is 200 (no INFO start-up lines, the induced
ERROR is there); --verbose 400 shows INFO; -o after -f wins, -f after -o
too. No system bus here, so each run ends at its first failure.

  $ export DMBUS_SYSTEM=$PWD/none
  $ dmbus_bridge -f -v -v -n t1 | sed 's/\x1b\[[0-9;]*m//g; s/ - (.*//'
          - [x]Failed to connect to system bus
          - [x]No listen sockets available or no connection to the system bus, stop
          - [x]Failed to connect or create listen sockets
  $ dmbus_bridge -f --verbose 400 -n t2 | sed 's/\x1b\[[0-9;]*m//g; s/ - (.*//' | head -2
          - [i]Try to connect to */none (glob)
          - [x]Failed to connect to system bus
  $ dmbus_bridge -f -v -o syslog -n t3; echo "status $?"
  status 255
  $ dmbus_bridge -o syslog -f -v -n t4 | sed 's/\x1b\[[0-9;]*m//g; s/ - (.*//' | head -1
          - [x]Failed to connect to system bus
