A host or a router that does not answer (stopped with SIGSTOP): every
command but watch gives up once -t seconds (30 by default) have passed
without its answer, with one line and status 1. A watch waits for changes
without end.

  $ . "$TESTDIR/bus.sh"
  $ start_host example "$P/lib/example/example.odl" Example
  $ t() { dmbus_cli "$@"; echo "[$?]"; }

A watch with a short -t, subscribed (Step changes probe it):

  $ dmbus_cli -t 1 watch Example.Counter.1 > watch.out 2>&1 &
  $ echo $! > watch.pid
  $ for i in $(seq 2 301); do dmbus_cli set Example.Counter.1 Step=$i; grep -qs Step watch.out && break; sleep 0.1; done

The host stopped: each command gives up after its second, also where it
looks up the object before it sends anything:

  $ kill -STOP $(cat example.pid)
  $ t -t 1 get Example.Counter.1
  dmbus_cli: get Example.Counter.1: no answer within 1 s
  [1]
  $ t -t 1 set Example.Counter.1 Value=5
  dmbus_cli: set Example.Counter.1: no answer within 1 s
  [1]
  $ t -t 1 call Example total
  dmbus_cli: call Example: no answer within 1 s
  [1]
  $ t -t 1 list Example
  dmbus_cli: list Example: no answer within 1 s
  [1]
  $ t --timeout=1 describe Example
  dmbus_cli: describe Example: no answer within 1 s
  [1]
  $ t watch Example -t 1
  dmbus_cli: watch Example: no answer within 1 s
  [1]

The host going on again: the first watch, which has outlived its -t by the
seconds above, still prints the next change:

  $ kill -CONT $(cat example.pid)
  $ dmbus_cli set Example.Counter.1 Value=5
  $ for i in $(seq 300); do grep -qs Value watch.out && break; sleep 0.1; done
  $ kill -INT $(cat watch.pid); wait $(cat watch.pid); echo "[$?]"
  [0]
  $ grep -v Step watch.out
  changed Example.Counter.1.Value=5

The router stopped: a setting, which the router confirms itself, gives up
too:

  $ kill -STOP $(cat sysbus.pid)
  $ t -t 1 get Example
  dmbus_cli: get Example: no answer within 1 s
  [1]
  $ t -t 1 setting example TraceLevel=100
  dmbus_cli: setting example: no answer within 1 s
  [1]
  $ kill -CONT $(cat sysbus.pid)
  $ t get Example.Counter.1
  Example.Counter.1
  Example.Counter.1.Name=visits
  Example.Counter.1.Value=5
  Example.Counter.1.Step=* (glob)
  [0]

  $ stop example.pid
  $ stop sysbus.pid
