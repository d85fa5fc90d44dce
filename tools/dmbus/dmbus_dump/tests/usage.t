The operator's dump tool: help text and usage errors. None of these runs
makes a bus call.

The help, in full:

  $ dmbus_dump -h
  
  Usage: dmbus_dump [OPTIONS]
  Print notification messages from a 'dmbus' enabled application
  
  Mandatory arguments to long options are mandatory for short options too.
     -h, --help                     Print this help
     -v, --verbose[=level]          Increase the debug output level
     -U, --URI=dmbus uri              Sets the destination uri
     -D  --depth=DEPTH              The depth is counted from the path given or from the root if no path is specified
                                    If this option is omitted the depth is unlimited
     -S  --silent                   Only print timing information
         --parameters=P1,P2,...     Comma seperated list of parameter names
     -F  --format=SIMPLE|DECORATED  Output format (default = SIMPLE)
     -p                             Parameter changed notifications
     -a                             Object added notifications
     -d                             Object deleted notifications
     -c                             Custom notifications
     -n                             Notifications only, do not get the initial objects and values
     -u                             Receive object updates, when this flag is set, objects will be send after each notification
     -P                             Retrieve parameters and values
     -T                             Retrieve template info
     -C                             Retrieve children
     -I                             Retrieve instances
     -o                             Reply objects in hierarchical order (experimental)
         --username                 User name (for debugging only)
  
  If all of the 'p','a','d','c' flags are omitted, the objects are retrieved and printed,
  dmbus_dump will stop after all data is recieved
  If 'n' flag is specified without any of the 'p','a','d','c' flags, no output is generated.
  If all of the 'P', 'T', 'C', 'I' flags are omitted, all parameters, children and instances
  will be retrieved, but no template info
  

  $ dmbus_dump --help > long.txt; echo $?
  0
  $ dmbus_dump -h > short.txt; cmp short.txt long.txt

Usage errors print the same help (getopt's own complaint goes to standard
error) and end with status 2:

  $ dmbus_dump -O x > o.txt; echo $?
  2
  $ cmp o.txt long.txt
  $ dmbus_dump -Z > z.txt; echo $?
  dmbus_dump: invalid option -- 'Z'
  2
  $ cmp z.txt long.txt
  $ dmbus_dump -p --verbose 2>&1 > v.txt; echo $?
  dmbus_dump: option '--verbose' requires an argument
  2
  $ cmp v.txt long.txt
  $ dmbus_dump -U 2>/dev/null | cmp - long.txt
  $ dmbus_dump --nosuch 2>/dev/null | cmp - long.txt

So is a value the option cannot take: a depth that is not a whole number
(-1 is the unlimited depth), a format other than SIMPLE or DECORATED, a
trace level that is not a number, a URI that does not parse or names
another scheme:

  $ dmbus_dump -D abc > d.txt; echo $?
  dmbus_dump: invalid value 'abc' for -D: a whole number from -1 (no limit)
  2
  $ cmp d.txt long.txt
  $ dmbus_dump -p -D 5x -a >/dev/null; echo $?
  dmbus_dump: invalid value '5x' for -D: a whole number from -1 (no limit)
  2
  $ dmbus_dump -F foo > f.txt; echo $?
  dmbus_dump: invalid value 'foo' for -F: SIMPLE or DECORATED
  2
  $ cmp f.txt long.txt
  $ dmbus_dump --format=decorated >/dev/null; echo $?
  dmbus_dump: invalid value 'decorated' for -F: SIMPLE or DECORATED
  2
  $ dmbus_dump --verbose=high >/dev/null; echo $?
  dmbus_dump: invalid value 'high' for --verbose: a trace level, a whole number from 0
  2
  $ for u in "nonsense" "dmbus://ipc:/no/braces" "dmbus://host:99999/X" "http://ipc:{$PWD/none}/Device"; do
  >   dmbus_dump -v -U "$u" > u.txt 2> err; echo "$? $(cmp -s u.txt long.txt && echo help) $(sed "s|$PWD|TEST|" err)"
  > done
  2 help dmbus_dump: invalid value 'nonsense' for -U: dmbus://ipc:{SOCKET}/PATH or dmbus://HOST:PORT/PATH
  2 help dmbus_dump: invalid value 'dmbus://ipc:/no/braces' for -U: dmbus://ipc:{SOCKET}/PATH or dmbus://HOST:PORT/PATH
  2 help dmbus_dump: invalid value 'dmbus://host:99999/X' for -U: dmbus://ipc:{SOCKET}/PATH or dmbus://HOST:PORT/PATH
  2 help dmbus_dump: invalid value 'http://ipc:{TEST/none}/Device' for -U: dmbus://ipc:{SOCKET}/PATH or dmbus://HOST:PORT/PATH

A positional argument is refused as well, after the options were read:

  $ dmbus_dump -p extra > x.txt; echo $?
  2
  $ cmp x.txt long.txt

No connection is tried on any of them, even with traces on and a URI given:

  $ dmbus_dump -v -v -U "dmbus://ipc:{$PWD/none}/" -h | grep -c "Failed to connect"
  0
  [1]
  $ dmbus_dump -v -v -U "dmbus://ipc:{$PWD/none}/" extra | grep -c "Failed to connect"
  0
  [1]

Failures to reach the endpoint end with status 1 and say why on standard
error whatever the trace level (the trace shows errors from -v on):

  $ dmbus_dump -U "dmbus://ipc:{$PWD/none}/Device" 2>&1 | sed "s|$PWD|TEST|"; echo ${PIPESTATUS[0]}
  dmbus_dump: cannot reach dmbus://ipc:{TEST/none}/Device: No such file or directory
  1
  $ DMBUS_SYSTEM=$PWD/none dmbus_dump 2>&1; echo $?
  dmbus_dump: cannot reach the system bus: No such file or directory
  1

A TCP connection is made while the tool waits: a port that refuses is said
the same way once the connection fails.

  $ port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  $ dmbus_dump -U "dmbus://127.0.0.1:$port/Device" > out 2> err; echo "status $?"; sed "s/:$port\//:PORT\//" err
  status 1
  dmbus_dump: cannot reach dmbus://127.0.0.1:PORT/Device: Connection refused
  $ dmbus_dump -v -U "dmbus://ipc:{$PWD/none}/Device" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | grep -o 'Failed to connect to .*}/Device'
  Failed to connect to dmbus://ipc:{/*/none}/Device (glob)
  $ DMBUS_SYSTEM=$PWD/none dmbus_dump -v 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | grep -o 'Failed to connect to [^ ]*'
  Failed to connect to (none)
