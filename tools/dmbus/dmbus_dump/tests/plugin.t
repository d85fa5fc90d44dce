The dump tool against the plug-in host serving the example plug-in, through
the system-bus router on a private socket. Changes are made over the bus by
a small test client (dmbus_dump_test_call).

  $ export DMBUS_SYSTEM=$PWD/sys.sock
  $ trap 'kill $(jobs -p) 2>/dev/null' EXIT
  $ dmbus_sysbus -f > sysbus.log 2>&1 &
  $ echo $! > sysbus.pid
  $ for i in $(seq 300); do [ -S sys.sock ] && break; sleep 0.1; done
  $ dmbus_plugin -f -c "$GW_SOURCE_DIR/examples/example.odl" > plugin.log 2>&1 &
  $ echo $! > plugin.pid
  $ U="dmbus://ipc:{$PWD/sys.sock}"
  $ for i in $(seq 300); do dmbus_dump -S -U "$U/Example" > /dev/null 2>&1 && break; sleep 0.1; done

A get of the plug-in's object:

  $ dmbus_dump -U "$U/Example"; echo "status $?"
  request start @ \d+\.\d{3} sec (re)
  Example
  Example.Description=Example plug-in of the data-model bus
  Example.Started=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (re)
  Example.CounterNumberOfEntries=2
  Example.Counter.1
  Example.Counter.1.Name=visits
  Example.Counter.1.Value=0
  Example.Counter.1.Step=1
  Example.Counter.2
  Example.Counter.2.Name=errors
  Example.Counter.2.Value=0
  Example.Counter.2.Step=10
  request end   @ \d+\.\d{3} sec (re)
  total time    = \d+\.\d{3} sec (re)
  
  Object count              : 3 \(average time \d+\.\d{6} sec/object\) (re)
  Parameter count             : 9 \(average time \d+\.\d{6} sec/parameter\) (re)
  status 0

An instance the plug-in does not have is an error item, also in the short
form; the status is 1:

  $ dmbus_dump -S -U "$U/Example/Counter/9"; echo "status $?"
  request start @ * sec (glob)
  ERROR: 0x0003000A Not found /Example/Counter/9
  request end   @ * sec (glob)
  total time    = * sec (glob)
  
  Object count              : 0
  Parameter count           : 0
  status 1

A find over the counters with a condition, and the decorated form:

  $ dmbus_dump -U "$U/Example/Counter/*/Step=1?" | grep Example
  Example.Counter.2
  Example.Counter.2.Name=errors
  Example.Counter.2.Value=0
  Example.Counter.2.Step=10
  $ dmbus_dump -F DECORATED -D 0 -U "$U/Example" | grep -v -e @ -e total -e count -e '^$'
  \x1b[1m[Example]\x1b[0m\x1b[2m (state=ready)\x1b[0m (esc)
   |----> string \x1b[1mDescription\x1b[0m = \x1b[4mExample plug-in of the data-model bus\x1b[0m \x1b[2m\x1b[0m\x1b[2m (read_only,state=ready)\x1b[0m (esc)
   |--> datetime \x1b[1mStarted\x1b[0m = \x1b[4m*\x1b[0m \x1b[2m\x1b[0m\x1b[2m (read_only,volatile,state=ready)\x1b[0m (esc) (glob)
   |----> uint32 \x1b[1mCounterNumberOfEntries\x1b[0m = \x1b[4m2\x1b[0m \x1b[2m\x1b[0m\x1b[2m (read_only,volatile,state=ready)\x1b[0m (esc)

Watching value changes, added and deleted instances while another client
makes them; SIGINT ends the watch without a summary:

  $ dmbus_dump -p -a -d -U "$U/Example" > watch.out &
  $ echo $! > dump.pid
  $ for i in $(seq 300); do grep -qs Counter.2.Step watch.out && break; sleep 0.1; done
  $ dmbus_dump_test_call "$U/Example/Counter/1" set Value=5
  $ dmbus_dump_test_call "$U/Example/Counter" add hits
  $ dmbus_dump_test_call "$U/Example/Counter/2" delete
  $ for i in $(seq 300); do grep -qs "Object deleted" watch.out && break; sleep 0.1; done
  $ kill -INT $(cat dump.pid); wait $(cat dump.pid); echo "status $?"
  status 0
  $ grep -v -e '^Example' -e @ watch.out
  ===========================================================================
  \tType.........: 1/Value (Parameter value changed) (esc)
  \tObject Path..: Example.Counter.1 (esc)
  \t\toldValue = 0 (esc)
  \t\tnewValue = 5 (esc)
  ===========================================================================
  
  ===========================================================================
  \tType.........: 2/hits (Object added) (esc)
  \tObject Path..: Example.Counter.3 (esc)
  \t\tIndex = 3 (esc)
  \t\tKey = hits (esc)
  ===========================================================================
  
  ===========================================================================
  \tType.........: 1/Name (Parameter value changed) (esc)
  \tObject Path..: Example.Counter.3 (esc)
  \t\toldValue =  (esc)
  \t\tnewValue = hits (esc)
  ===========================================================================
  
  ===========================================================================
  \tType.........: 3/errors (Object deleted) (esc)
  \tObject Path..: Example.Counter.2 (esc)
  \t\tIndex = 2 (esc)
  \t\tKey = errors (esc)
  ===========================================================================
  

With -u the object is sent again after each notification:

  $ dmbus_dump -p -u -U "$U/Example/Counter/1" > updates.out &
  $ echo $! > dump.pid
  $ for i in $(seq 300); do grep -qs Counter.1.Step updates.out && break; sleep 0.1; done
  $ dmbus_dump_test_call "$U/Example/Counter/1" set Value=6
  $ for i in $(seq 300); do grep -qs "Value=6" updates.out && break; sleep 0.1; done
  $ kill -TERM $(cat dump.pid); wait $(cat dump.pid); echo "status $?"
  status 0
  $ grep -v @ updates.out
  Example.Counter.1
  Example.Counter.1.Name=visits
  Example.Counter.1.Value=5
  Example.Counter.1.Step=1
  ===========================================================================
  \tType.........: 1/Value (Parameter value changed) (esc)
  \tObject Path..: Example.Counter.1 (esc)
  \t\toldValue = 5 (esc)
  \t\tnewValue = 6 (esc)
  ===========================================================================
  
  Example.Counter.1
  Example.Counter.1.Name=visits
  Example.Counter.1.Value=6
  Example.Counter.1.Step=1

-n -p gets notifications only. Step changes probe until the subscription is
in place; then the value change is the one checked:

  $ dmbus_dump -n -p -U "$U/Example/Counter/1" > only.out &
  $ echo $! > dump.pid
  $ for i in $(seq 2 301); do dmbus_dump_test_call "$U/Example/Counter/1" set Step=$i; grep -qs Step only.out && break; sleep 0.1; done
  $ dmbus_dump_test_call "$U/Example/Counter/1" set Value=7
  $ for i in $(seq 300); do grep -qs "newValue = 7" only.out && break; sleep 0.1; done
  $ kill -INT $(cat dump.pid); wait $(cat dump.pid); echo "status $?"
  status 0
  $ grep -c "^Example" only.out
  0
  [1]
  $ grep -A 3 "1/Value" only.out
  \tType.........: 1/Value (Parameter value changed) (esc)
  \tObject Path..: Example.Counter.1 (esc)
  \t\toldValue = 6 (esc)
  \t\tnewValue = 7 (esc)

Each of -a and -d alone keeps the request open, as -p does: the instance
added or deleted reaches a watch that asked for that kind only.

  $ watch() { # FLAG, the line the initial objects end with, the notification, then the change
  >   dmbus_dump $1 -U "$U/Example" > watch1.out & local pid=$!
  >   for i in $(seq 300); do grep -qs "$2" watch1.out && break; sleep 0.1; done
  >   local seen=$3; shift 3; "$@"
  >   for i in $(seq 300); do grep -qs "$seen" watch1.out && break; sleep 0.1; done
  >   kill -INT $pid; wait $pid; echo "status $?"; grep -A 1 "$seen" watch1.out
  > }
  $ watch -a Counter.3.Step "Object added" dmbus_dump_test_call "$U/Example/Counter" add misses
  status 0
  \tType.........: 2/misses (Object added) (esc)
  \tObject Path..: Example.Counter.4 (esc)
  $ watch -d Counter.4.Step "Object deleted" dmbus_dump_test_call "$U/Example/Counter/4" delete
  status 0
  \tType.........: 3/misses (Object deleted) (esc)
  \tObject Path..: Example.Counter.4 (esc)

The plug-in host's stop reaches a watching tool as a broadcast, then its
subscription is cancelled: summary, status 1, and why on standard error.

  $ dmbus_dump -p -U "$U/Example/Counter/1" > stop.out 2> stop.err &
  $ echo $! > dump.pid
  $ for i in $(seq 300); do grep -qs Counter.1.Step stop.out && break; sleep 0.1; done
  $ kill $(cat plugin.pid); wait $(cat plugin.pid)
  $ wait $(cat dump.pid); echo "status $?"
  status 1
  $ grep -e Type -e count stop.out
  \tType.........: 11/dmbus_plugin (Application Stopping) (esc)
  Object count              : 1 (average time * sec/object) (glob)
  Parameter count             : 3 (average time * sec/parameter) (glob)
  $ sed "s|$PWD|TEST|" stop.err
  dmbus_dump: dmbus://ipc:{TEST/sys.sock}/Example/Counter/1 cancelled the request

  $ kill $(cat sysbus.pid); wait $(cat sysbus.pid)
