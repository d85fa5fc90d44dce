The client host's help text, on standard output, and exit status -1:

  $ dmbus_client -h
  
  Usage: dmbus_client [OPTIONS] 
  Start a DMBUS client
  
  Mandatory arguments to long options are mandatory for short options too.
  
  OPTIONS
     -h, --help                     Print this help
     -v, --verbose[=level]          Increase the debug output level
     -f, --foreground               Keep in foreground
     -o, --output=stdout|syslog     Trace output destination
     -n  --name=name                Connection name, used in debugging information
     -u  --uri=uri                  URI of bus or plugin to connect to
     -s  --sofile=name              Filename of shared object to load (multiple of this option can be specified)
     -C  --certificate=file         File containing certificate and certificate chain (PEM format)
     -R  --root=file                File containing trusted root certificate(s) (PEM format)
     -a  --args                     Start of arguments that has to be passed to the client(s)
  
  [255]
  $ dmbus_client -h > help.txt; echo $?
  255

-p, -U and -T work but are not listed:

  $ grep -c -e ' -p' -e ' -U' -e ' -T' help.txt
  0
  [1]

Option errors: getopt's complaint on standard error, the same help, exit
status -1; no trace is opened (the -f -v rows would print it) and no pid
file is written.

  $ for args in "-x" "-o" "--verbose" "-f -v -v -v -v --verbose" "--forground x" "-f -v -v -v -v -x" "-u" "-s" "-n"; do
  >   dmbus_client $args > out 2> err; status=$?
  >   cmp -s out help.txt && same=help || same=DIFFERENT
  >   echo "$args: $status $same [$(cat err)]"
  > done
  -x: 255 help [dmbus_client: invalid option -- 'x']
  -o: 255 help [dmbus_client: option requires an argument -- 'o']
  --verbose: 255 help [dmbus_client: option '--verbose' requires an argument]
  -f -v -v -v -v --verbose: 255 help [dmbus_client: option '--verbose' requires an argument]
  --forground x: 255 help [dmbus_client: unrecognized option '--forground']
  -f -v -v -v -v -x: 255 help [dmbus_client: invalid option -- 'x']
  -u: 255 help [dmbus_client: option requires an argument -- 'u']
  -s: 255 help [dmbus_client: option requires an argument -- 's']
  -n: 255 help [dmbus_client: option requires an argument -- 'n']
  $ ls /var/run/ | grep -c '\.pid$'
  0
  [1]

A value an option cannot take: one line on standard error naming it, exit
status -1, no help, no trace and nothing started. An empty -u is the
default (the chain goes on to the next route) and is taken.

  $ for args in "-p 20" "-p abc" "--priority=-21" "--verbose=abc" "-f -v --verbose=-5" "-u nonsense" \
  >             "-u dmbus://ipc:/no/braces" "-u dmbus://host:65536" "-U -1" "-U 12x" "-T 0" \
  >             "--connections=x"; do
  >   dmbus_client $args > out 2> err; echo "$args: $? [$(cat out)] $(cat err)"
  > done
  -p 20: 255 [] dmbus_client: invalid value '20' for -p: a nice value from -20 to 19
  -p abc: 255 [] dmbus_client: invalid value 'abc' for -p: a nice value from -20 to 19
  --priority=-21: 255 [] dmbus_client: invalid value '-21' for -p: a nice value from -20 to 19
  --verbose=abc: 255 [] dmbus_client: invalid value 'abc' for --verbose: a trace level, a whole number from 0
  -f -v --verbose=-5: 255 [] dmbus_client: invalid value '-5' for --verbose: a trace level, a whole number from 0
  -u nonsense: 255 [] dmbus_client: invalid value 'nonsense' for -u: a bus URI such as dmbus://ipc:{/var/run/dmbus_sys}
  -u dmbus://ipc:/no/braces: 255 [] dmbus_client: invalid value 'dmbus://ipc:/no/braces' for -u: a bus URI such as dmbus://ipc:{/var/run/dmbus_sys}
  -u dmbus://host:65536: 255 [] dmbus_client: invalid value 'dmbus://host:65536' for -u: a bus URI such as dmbus://ipc:{/var/run/dmbus_sys}
  -U -1: 255 [] dmbus_client: invalid value '-1' for -U: a number of connections from 0 (no limit)
  -U 12x: 255 [] dmbus_client: invalid value '12x' for -U: a number of connections from 0 (no limit)
  -T 0: 255 [] dmbus_client: invalid value '0' for -T: a number of connections from 1
  --connections=x: 255 [] dmbus_client: invalid value 'x' for -T: a number of connections from 1
  $ ls /var/run/ | grep -c '\.pid$'
  0
  [1]

What the host goes on without is said on standard error in one line each,
starting with its name, whatever the trace level: a module it cannot load
(with the loader's reason), a route to the system bus named by -u or
DMBUS_SYSTEM that fails (with the one used instead), no system bus at all.
The router here listens on the default socket (/var/run is private to the
test). Each run removes the last run's output before it starts, so that
the wait reads the new run's.

  $ unset DMBUS_SYSTEM DMBUS_SYS_BUS
  $ trap 'kill $(jobs -p) 2>/dev/null' EXIT
  $ dmbus_sysbus -f > sysbus.log 2>&1 &
  $ echo $! > sysbus.pid
  $ for i in $(seq 600); do [ -S /var/run/dmbus_sys ] && break; sleep 0.1; done
  $ client() {
  >   rm -f client.out client.err
  >   dmbus_client -f --verbose=300 "$@" > client.out 2> client.err &
  >   local pid=$!
  >   for i in $(seq 600); do grep -qs "entered event loop" client.out && break; sleep 0.1; done
  >   kill $pid; wait $pid; echo "status $?"
  >   sed "s|$PWD|TEST|g" client.err
  > }
  $ head -c 4096 /dev/zero > junk.so
  $ client -n mods -s "$PWD/missing.so" -s "" -s "$PWD/junk.so"
  status 0
  mods: cannot load module TEST/missing.so: cannot open shared object file: No such file or directory; going on without it
  mods: -s with an empty path: no module loaded
  mods: cannot load module TEST/junk.so: invalid ELF header; going on without it
  $ client -u "dmbus://ipc:{$PWD/none}"
  status 0
  dmbus_client: cannot connect to the system bus at dmbus://ipc:{TEST/none} (-u): No such file or directory; using /var/run/dmbus_sys instead
  $ port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  $ client -u "dmbus://127.0.0.1:$port" | sed "s/:$port /:PORT /"
  status 0
  dmbus_client: cannot connect to the system bus at dmbus://127.0.0.1:PORT (-u): Connection refused; using /var/run/dmbus_sys instead
  $ DMBUS_SYSTEM=$PWD/none client
  status 0
  dmbus_client: cannot connect to the system bus at TEST/none (DMBUS_SYSTEM): No such file or directory; using dmbus://ipc:{/var/run/dmbus_sys} instead
  $ DMBUS_SYS_BUS="dmbus://ipc:{$PWD/none}" client -u "dmbus://ipc:{$PWD/other}"
  status 0
  dmbus_client: cannot connect to the system bus at dmbus://ipc:{TEST/other} (-u): No such file or directory; using /var/run/dmbus_sys instead
  dmbus_client: cannot connect to the system bus at dmbus://ipc:{TEST/none} (DMBUS_SYS_BUS): No such file or directory; using /var/run/dmbus_sys instead
  $ client
  status 0
  $ kill $(cat sysbus.pid); wait $(cat sysbus.pid)
  $ client -n lone
  status 0
  lone: no system bus (/var/run/dmbus_sys: No such file or directory, dmbus://ipc:{/var/run/dmbus_sys}: No such file or directory); it connects once one comes up
