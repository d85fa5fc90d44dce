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
     -C  --caller-calls=N           Calls of one D-Bus caller, and of one user, under way on the bus
                                    Default: 32
     -B  --caller-bytes=BYTES       Bytes of those calls (a larger call goes alone)
                                    Default: 1048576
     -W  --caller-waiting=BYTES     Bytes of calls of one D-Bus caller, and of one user, taken in
                                    and not answered; past them a call is refused
                                    Default: 4194304
     -T  --callers-total=BYTES      Bytes of calls of all D-Bus callers taken in and not answered
                                    Default: 33554432
     -R  --callers-replies=BYTES    Bytes of replies all D-Bus callers have not taken, a share
                                    each user; past it a user's calls are refused
                                    Default: 8388608
  
  [255]
  $ dmbus_bridge -h > help.txt; echo $?
  255

Option errors: getopt's complaint on standard error, the same help, exit
status -1; no trace is opened (the -f -v rows would print one) and nothing
else runs. The help advertises --verbose[=level], but the long option
"verbose" needs its value.

  $ for args in "-x" "--verbose" "--forground" "--use-interface" "--use-object" "-o" "-f -v -v -v -v -x" "-f -v -v -v -v --use-object" "-t" "-s" "-u"; do
  >   dmbus_bridge $args > out 2> err; status=$?
  >   cmp -s out help.txt && same=help || same=DIFFERENT
  >   echo "$args: $status $same [$(cat err)]"
  > done
  -x: 255 help [dmbus_bridge: invalid option -- 'x']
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

A value an option cannot take: one line naming it, exit status -1, no help
and nothing else run (no trace: the -f -v rows would print one).

  $ for args in "-p abc" "-p 20" "-p -21" "--priority=5x" "--verbose=abc" "--verbose=-1" "-f -v -v -v -v --verbose=1e3" \
  >             "-u nonsense" "-u dmbus://host:99999" "-s :1.5" "-s com..x" "-s 9com.x" \
  >             "-C 0" "-C 65537" "--caller-calls=x" "-B 0" "--caller-bytes=1073741825" "-W 1k" "-T -1" "-R 0"; do
  >   dmbus_bridge $args > out 2> err; echo "$args: $? [$(cat out)] $(cat err)"
  > done
  -p abc: 255 [] dmbus_bridge: invalid value 'abc' for -p: a nice value from -20 to 19
  -p 20: 255 [] dmbus_bridge: invalid value '20' for -p: a nice value from -20 to 19
  -p -21: 255 [] dmbus_bridge: invalid value '-21' for -p: a nice value from -20 to 19
  --priority=5x: 255 [] dmbus_bridge: invalid value '5x' for -p: a nice value from -20 to 19
  --verbose=abc: 255 [] dmbus_bridge: invalid value 'abc' for --verbose: a trace level, a whole number from 0
  --verbose=-1: 255 [] dmbus_bridge: invalid value '-1' for --verbose: a trace level, a whole number from 0
  -f -v -v -v -v --verbose=1e3: 255 [] dmbus_bridge: invalid value '1e3' for --verbose: a trace level, a whole number from 0
  -u nonsense: 255 [] dmbus_bridge: invalid value 'nonsense' for -u: a bus URI such as dmbus://ipc:{/var/run/dmbus_sys}
  -u dmbus://host:99999: 255 [] dmbus_bridge: invalid value 'dmbus://host:99999' for -u: a bus URI such as dmbus://ipc:{/var/run/dmbus_sys}
  -s :1.5: 255 [] dmbus_bridge: invalid value ':1.5' for -s: a well-known D-Bus name such as com.tevrano.dm
  -s com..x: 255 [] dmbus_bridge: invalid value 'com..x' for -s: a well-known D-Bus name such as com.tevrano.dm
  -s 9com.x: 255 [] dmbus_bridge: invalid value '9com.x' for -s: a well-known D-Bus name such as com.tevrano.dm
  -C 0: 255 [] dmbus_bridge: invalid value '0' for -C: a number of calls from 1 to 65536
  -C 65537: 255 [] dmbus_bridge: invalid value '65537' for -C: a number of calls from 1 to 65536
  --caller-calls=x: 255 [] dmbus_bridge: invalid value 'x' for -C: a number of calls from 1 to 65536
  -B 0: 255 [] dmbus_bridge: invalid value '0' for -B: a number of bytes from 1 to 1073741824
  --caller-bytes=1073741825: 255 [] dmbus_bridge: invalid value '1073741825' for -B: a number of bytes from 1 to 1073741824
  -W 1k: 255 [] dmbus_bridge: invalid value '1k' for -W: a number of bytes from 1 to 1073741824
  -T -1: 255 [] dmbus_bridge: invalid value '-1' for -T: a number of bytes from 1 to 1073741824
  -R 0: 255 [] dmbus_bridge: invalid value '0' for -R: a number of bytes from 1 to 1073741824

"--foreground", as the help writes it, is taken beside "--forground X":
both stay in the foreground and trace to standard output.

  $ DMBUS_SYSTEM=$PWD/none dmbus_bridge --foreground -v -n fg1 2> /dev/null | sed 's/\x1b\[[0-9;]*m//g; s/ - (.*//' | head -1
          - [x]Failed to connect to system bus
  $ DMBUS_SYSTEM=$PWD/none dmbus_bridge --forground x -v -n fg2 2> /dev/null | sed 's/\x1b\[[0-9;]*m//g; s/ - (.*//' | head -1
          - [x]Failed to connect to system bus

Trace level and output: -v -v is 200 (no INFO start-up lines, the induced
ERROR is there); --verbose 400 shows INFO; -o after -f wins, -f after -o
too. No system bus here, so each run ends at its first failure, which
standard error tells whatever the trace (as the -n name).

  $ export DMBUS_SYSTEM=$PWD/none
  $ dmbus_bridge -f -v -v -n t1 2> err | sed 's/\x1b\[[0-9;]*m//g; s/ - (.*//'
          - [x]Failed to connect to system bus
          - [x]No listen sockets available or no connection to the system bus, stop
          - [x]Failed to connect or create listen sockets
  $ sed "s|$PWD|TEST|" err
  t1: cannot connect to the system bus at TEST/none: No such file or directory (not started; add -f -v for the trace)
  $ dmbus_bridge -f --verbose 400 -n t2 2> /dev/null | sed 's/\x1b\[[0-9;]*m//g; s/ - (.*//' | head -2
          - [i]Try to connect to */none (glob)
          - [x]Failed to connect to system bus
  $ dmbus_bridge -f -v -o syslog -n t3 2> err; echo "status $?"; sed "s|$PWD|TEST|" err
  status 255
  t3: cannot connect to the system bus at TEST/none: No such file or directory (not started; add -f -v for the trace)
  $ dmbus_bridge -o syslog -f -v -n t4 2> /dev/null | sed 's/\x1b\[[0-9;]*m//g; s/ - (.*//' | head -1
          - [x]Failed to connect to system bus

In the background with the trace to syslog (none runs here) the reason
still reaches the terminal: the start fails before the bridge detaches.

  $ dmbus_bridge -n t5; echo "status $?"
  t5: cannot connect to the system bus at */none: No such file or directory (not started; add -f -v for the trace) (glob)
  status 255
