The README's recipes, as it writes them, with the programs of the build
tree (B, L) in place of the demo build's. As root, in a private mount
namespace: /run, /tmp and the account plug-in's directories are the
test's own. Every daemon is stopped by its pid when the test ends.

  $ pids=()
  $ trap 'kill "${pids[@]}" $(jobs -p) 2>/dev/null' EXIT
  $ up() { for i in $(seq 300); do "$@" > /dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

Starting the router and a host by hand:

  $ export HOME=$PWD
  $ export DMBUS_SYSTEM=$HOME/dmbus_sys
  $ B=$GW_BUILD_DIR/bin L=$GW_BUILD_DIR/lib
  $ $B/dmbus_sysbus -f > sysbus.log 2>&1 &
  $ pids+=($!)
  $ up test -S "$DMBUS_SYSTEM"
  $ $B/dmbus_plugin -f -n example -c "$GW_SOURCE_DIR/examples/example.odl" > example.log 2>&1 &
  $ pids+=($!)
  $ up $B/dmbus_dump -S -U "dmbus://ipc:{$DMBUS_SYSTEM}/Example"
  $ $B/dmbus_dump > tree.out; echo "status $?"
  status 0
  $ grep -e '^request start @ [0-9]*\.[0-9]* sec$' -e '^Example.Counter.1.Name=visits$' -e '^Example.Description=' tree.out
  request start @ *.* sec (glob)
  Example.Description=Example plug-in of the data-model bus
  Example.Counter.1.Name=visits

The account plug-in and a call of one of its functions, its access rights
copied where the demo build's install puts them:

  $ mkdir -p "$ACCTSVC_LIB_DIR"; cp $L/acctsvc/acctsvc-acls.odl "$ACCTSVC_LIB_DIR/"
  $ $B/dmbus_plugin -f -n acctsvc -c $L/acctsvc/acctsvc.odl > acctsvc.log 2>&1 &
  $ pids+=($!)
  $ up $B/dmbus_dump -S -U "dmbus://ipc:{$DMBUS_SYSTEM}/UserManagement"
  $ $B/dmbus_client -f -s $L/acctsvc_call.so -a authenticate admin admin; echo "status $?"
  authenticate -> true
  status 0
  $ $B/dmbus_client -f -s $L/acctsvc_call.so -a authenticate admin wrong; echo "status $?"
  authenticate -> false
  status 0
  $ $B/dmbus_client -f -s $L/acctsvc_call.so -a nosuchfunction 2>/dev/null; echo "status $?"
  nosuchfunction error 0x3000a: Not found (nosuchfunction)
  nosuchfunction -> null
  status 1

-o takes any word; one other than syslog or stdout leaves the output as it
was (here standard output, from -f), for the router and for a host:

  $ printf 'object Bogus\n  param uint32 N = 1\nend\n' > bogus.odl
  $ $B/dmbus_plugin -f -o bogus --verbose=400 -n bogus -c "$PWD/bogus.odl" > bogus.log 2>&1 &
  $ pids+=($!)
  $ up $B/dmbus_dump -S -U "dmbus://ipc:{$DMBUS_SYSTEM}/Bogus"
  $ grep -c 'dmbus_plugin initialized' bogus.log
  1
  $ DMBUS_SYSTEM=$PWD/bogus_sys $B/dmbus_sysbus -f -o bogus --verbose=400 > bogus-sysbus.log 2>&1 &
  $ pids+=($!)
  $ up test -S bogus_sys
  $ up grep -qs 'dmbus_sysbus initialized' bogus-sysbus.log

Looking at the bus with dmbus_dump (the build tree's, on the PATH), with
DMBUS_SYSTEM set and, as on a device, unset (the router then on
/var/run/dmbus_sys):

  $ dmbus_dump -U "dmbus://ipc:{${DMBUS_SYSTEM:-/var/run/dmbus_sys}}/Example/Counter/1" | grep '^Example'
  Example.Counter.1
  Example.Counter.1.Name=visits
  Example.Counter.1.Value=0
  Example.Counter.1.Step=1
  $ (unset DMBUS_SYSTEM; $B/dmbus_sysbus -f > default-sysbus.log 2>&1 & echo $! > default.pid)
  $ pids+=($(cat default.pid))
  $ up test -S /var/run/dmbus_sys
  $ (unset DMBUS_SYSTEM; $B/dmbus_plugin -f -n example2 -c "$GW_SOURCE_DIR/examples/example.odl" > default-example.log 2>&1 & echo $! > default.pid)
  $ pids+=($(cat default.pid))
  $ up $B/dmbus_dump -S -U "dmbus://ipc:{/var/run/dmbus_sys}/Example"
  $ (unset DMBUS_SYSTEM; dmbus_dump -U "dmbus://ipc:{${DMBUS_SYSTEM:-/var/run/dmbus_sys}}/Example/Counter/1" | grep -c '^Example')
  4

The options the README names: the depth, finds with a condition, the
decorated form and the counts only:

  $ U="dmbus://ipc:{$DMBUS_SYSTEM}"
  $ dmbus_dump -D 0 -U "$U/Example" | grep '^Example'
  Example
  Example.Description=Example plug-in of the data-model bus
  Example.Started=* (glob)
  Example.CounterNumberOfEntries=2
  $ dmbus_dump -U "$U/Example/Counter/*" | grep -c '^Example.Counter.[0-9]*$'
  2
  $ dmbus_dump -U "$U/Example/Counter/*/Name=visits" | grep '^Example.Counter.[0-9]*$'
  Example.Counter.1
  $ dmbus_dump -F DECORATED -D 0 -U "$U/Example/Counter/1" | grep -c 'Name.*visits'
  1
  $ dmbus_dump -S -U "$U/Example" | grep -c '^Example'
  0
  [1]

A watch stays subscribed after the first reply, until Ctrl-C:

  $ dmbus_dump -p -U "$U/Example/Counter/1" > watch.out 2>&1 &
  $ watch=$!
  $ up grep -qs '^Example.Counter.1.Step=1$' watch.out
  $ kill -0 $watch && echo watching
  watching
  $ kill -INT $watch; wait $watch; echo "status $?"
  status 0

Exit status: 1 when the endpoint cannot be reached or the output is lost,
said on standard error; 1 when the reply holds an error (a path that does
not exist), printed on standard output among the data; 2 on a usage error:

  $ dmbus_dump -U "dmbus://ipc:{$PWD/none}/X" > out 2> err; echo "status $?"; cat err
  status 1
  dmbus_dump: cannot reach dmbus://ipc:{*/none}/X: No such file or directory (glob)
  $ dmbus_dump -U "$U/Example/Counter/9" > out 2> err; echo "status $?"; grep ERROR out; cat err
  status 1
  ERROR: 0x0003000A Not found /Example/Counter/9
  $ dmbus_dump -U "$U/Example" > /dev/full; echo "status $?"
  dmbus_dump: cannot write the output: No space left on device
  status 1
  $ dmbus_dump -D x > /dev/null 2> err; echo "status $?"; head -1 err
  status 2
  dmbus_dump: invalid value 'x' for -D: * (glob)
