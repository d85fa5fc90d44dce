A value an option cannot take: one line on standard error naming it, exit
status -1, no help and no trace (the -f -v row would print one), nothing
started.

  $ export DMBUS_SYSTEM=$PWD/sys.sock
  $ for args in "-b abc" "-b -1" "-b 12x" "-b 1048577" "-t abc" "-t -1" "-t 2147483648" "-s 1e3" \
  >             "--stall-timeout=-5" "--verbose=abc" \
  >             "--verbose=-100" "-f -v --verbose=1.5" "--buffer-budget=" "--frame-timeout= 5"; do
  >   dmbus_sysbus $args > out 2> err; echo "$args: $? [$(cat out)] $(cat err)"
  > done
  -b abc: 255 [] dmbus_sysbus: invalid value 'abc' for -b: MiB, a whole number from 0 (no limit)
  -b -1: 255 [] dmbus_sysbus: invalid value '-1' for -b: MiB, a whole number from 0 (no limit)
  -b 12x: 255 [] dmbus_sysbus: invalid value '12x' for -b: MiB, a whole number from 0 (no limit)
  -b 1048577: 255 [] dmbus_sysbus: invalid value '1048577' for -b: MiB, a whole number from 0 (no limit)
  -t abc: 255 [] dmbus_sysbus: invalid value 'abc' for -t: milliseconds from 0 (no limit)
  -t -1: 255 [] dmbus_sysbus: invalid value '-1' for -t: milliseconds from 0 (no limit)
  -t 2147483648: 255 [] dmbus_sysbus: invalid value '2147483648' for -t: milliseconds from 0 (no limit)
  -s 1e3: 255 [] dmbus_sysbus: invalid value '1e3' for -s: milliseconds from 0 (no limit)
  --stall-timeout=-5: 255 [] dmbus_sysbus: invalid value '-5' for -s: milliseconds from 0 (no limit)
  --verbose=abc: 255 [] dmbus_sysbus: invalid value 'abc' for --verbose: a trace level, a whole number from 0
  --verbose=-100: 255 [] dmbus_sysbus: invalid value '-100' for --verbose: a trace level, a whole number from 0
  -f -v --verbose=1.5: 255 [] dmbus_sysbus: invalid value '1.5' for --verbose: a trace level, a whole number from 0
  --buffer-budget=: 255 [] dmbus_sysbus: invalid value '' for -b: MiB, a whole number from 0 (no limit)
  --frame-timeout= 5: 255 [] dmbus_sysbus: invalid value '' for -t: milliseconds from 0 (no limit)
  $ ls
  err
  out

The caps per client and per user take the same kind of numbers:

  $ for args in "-c 1x" "--client-cap=-1" "-u abc" "--user-connections=2147483648"; do
  >   dmbus_sysbus $args > out 2> err; echo "$args: $? [$(cat out)] $(cat err)"
  > done
  -c 1x: 255 [] dmbus_sysbus: invalid value '1x' for -c: MiB, a whole number from 0 (no limit)
  --client-cap=-1: 255 [] dmbus_sysbus: invalid value '-1' for -c: MiB, a whole number from 0 (no limit)
  -u abc: 255 [] dmbus_sysbus: invalid value 'abc' for -u: a number of connections from 0 (no limit)
  --user-connections=2147483648: 255 [] dmbus_sysbus: invalid value '2147483648' for -u: a number of connections from 0 (no limit)

A start that fails says why on standard error whatever the trace level,
beside the line on standard output, in the foreground and before going to
the background (where the trace goes to syslog):

  $ DMBUS_SYSTEM=$PWD/nodir/sys.sock dmbus_sysbus -f 2>&1 | sed "s|$PWD|TEST|"
  dmbus sysbus failed to initialize
  dmbus_sysbus: cannot listen on TEST/nodir/sys.sock: No such file or directory (not started; add -f -v for the trace)
  $ DMBUS_SYSTEM=$PWD/nodir/sys.sock dmbus_sysbus 2>&1 | sed "s|$PWD|TEST|"
  dmbus sysbus failed to initialize
  dmbus_sysbus: cannot listen on TEST/nodir/sys.sock: No such file or directory (not started; add -f -v for the trace)

It does not listen where another user could bind the socket's name while
it is stopped: a directory others or its group may write to, sticky or
not (the sticky bit keeps others from removing a socket, not from binding
a free name), or one of another user. A sticky directory above the
socket's own is no such place. (A router that wrongly listens is stopped
after 30 s, its line then missing.)

  $ mkdir d0777 d1777 d0775 d1775 dother && chmod 0777 d0777 && chmod 1777 d1777 && chmod 0775 d0775 \
  >   && chmod 1775 d1775 && chown 65534 dother
  $ for d in d0777 d1777 d0775 d1775 dother; do
  >   DMBUS_SYSTEM=$PWD/$d/sys.sock timeout 30 dmbus_sysbus -f 2>&1 >/dev/null | sed "s|$PWD|TEST|g"
  > done
  dmbus_sysbus: not listening on TEST/d0777/sys.sock: TEST/d0777 (mode 0777) is writable by others, so another user could listen there in its place (-W to listen anyway)
  dmbus_sysbus: not listening on TEST/d1777/sys.sock: TEST/d1777 (mode 1777) is writable by others, so another user could listen there in its place (-W to listen anyway)
  dmbus_sysbus: not listening on TEST/d0775/sys.sock: TEST/d0775 (mode 0775) is writable by its group, so another user could listen there in its place (-W to listen anyway)
  dmbus_sysbus: not listening on TEST/d1775/sys.sock: TEST/d1775 (mode 1775) is writable by its group, so another user could listen there in its place (-W to listen anyway)
  dmbus_sysbus: not listening on TEST/dother/sys.sock: TEST/dother belongs to uid 65534, so another user could listen there in its place (-W to listen anyway)
  $ mkdir -p up/run && chmod 1777 up && chmod 0755 up/run
  $ DMBUS_SYSTEM=$PWD/up/run/sys.sock dmbus_sysbus -f > up.log 2>&1 & pid=$!
  $ for i in $(seq 300); do [ -S up/run/sys.sock ] && break; sleep 0.1; done
  $ kill $pid; wait $pid; echo $?; ls up/run
  0
  $ rm -r d0777 d1777 d0775 d1775 dother up up.log

A second router on the socket of a running one, and a second one in the
background while the first holds the pid file:

  $ dmbus_sysbus > first.log 2>&1; echo $?
  0
  $ for i in $(seq 300); do [ -s /var/run/dmbus_sysbus.pid ] && [ -S sys.sock ] && break; sleep 0.1; done
  $ dmbus_sysbus -f 2>&1 | sed "s|$PWD|TEST|"
  dmbus sysbus failed to initialize
  dmbus_sysbus: cannot listen on TEST/sys.sock: * (not started; add -f -v for the trace) (glob)
  $ dmbus_sysbus; echo $?
  dmbus_sysbus: already running (pid * in /var/run/dmbus_sysbus.pid): not started (glob)
  255
  $ kill $(cat /var/run/dmbus_sysbus.pid)
  $ for i in $(seq 300); do [ -e /var/run/dmbus_sysbus.pid ] || break; sleep 0.1; done
  $ ls /var/run/dmbus_sysbus.pid sys.sock 2>&1 | sed "s|$PWD|TEST|"
  ls: cannot access '/var/run/dmbus_sysbus.pid': No such file or directory
  ls: cannot access 'sys.sock': No such file or directory
