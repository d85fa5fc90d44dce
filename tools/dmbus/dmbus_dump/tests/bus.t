The dump tool against a live bus: the system-bus router on a private socket
and a test server that serves Device (A, Name), Device.Info (B) and the
Device.User template with the instances alice (1) and bob (2).

  $ export DMBUS_SYSTEM=$PWD/sys.sock
  $ trap 'kill $(jobs -p) 2>/dev/null' EXIT
  $ dmbus_sysbus -f > sysbus.log 2>&1 &
  $ echo $! > sysbus.pid
  $ for i in $(seq 300); do [ -S sys.sock ] && break; sleep 0.1; done
  $ dmbus_dump_test_server > server.log 2>&1 &
  $ echo $! > server.pid
  $ for i in $(seq 300); do grep -qs ready server.log && break; sleep 0.1; done
  $ cat server.log
  ready
  $ U="dmbus://ipc:{$PWD/sys.sock}"
  $ notrace() { sed 's/\x1b\[[0-9;]*m//g'; }

A plain get prints each object path, then path.name=value per parameter,
and the summary; the run ends by itself with status 0:

  $ dmbus_dump -U "$U/Device"; echo "status $?"
  request start @ \d+\.\d{3} sec (re)
  Device
  Device.A=1
  Device.Name=gateway
  Device.Info
  Device.Info.B=x
  Device.User.1
  Device.User.1.Name=alice
  Device.User.2
  Device.User.2.Name=bob
  request end   @ \d+\.\d{3} sec (re)
  total time    = \d+\.\d{3} sec (re)
  
  Object count              : 4 \(average time \d+\.\d{6} sec/object\) (re)
  Parameter count             : 5 \(average time \d+\.\d{6} sec/parameter\) (re)
  status 0

Without -U the system bus is the destination and the path is the root;
depth 1 keeps to the top-level objects:

  $ dmbus_dump -D 1 | grep -v @
  Device
  Device.A=1
  Device.Name=gateway
  total time    = * sec (glob)
  
  Object count              : 1 (average time * sec/object) (glob)
  Parameter count             : 2 (average time * sec/parameter) (glob)

An unknown path gives an error item: printed also under -S, the short count
lines, and status 1:

  $ dmbus_dump -U "$U/Device/Nothing"; echo "status $?"
  request start @ * sec (glob)
  ERROR: 0x0003000A Not found /Device/Nothing
  request end   @ * sec (glob)
  total time    = * sec (glob)
  
  Object count              : 0
  Parameter count           : 0
  status 1
  $ dmbus_dump -S -U "$U/Device/Nothing" | grep ERROR
  ERROR: 0x0003000A Not found /Device/Nothing

-S prints only the timing and the counts:

  $ dmbus_dump -S -U "$U/Device"
  request start @ * sec (glob)
  request end   @ * sec (glob)
  total time    = * sec (glob)
  
  Object count              : 4 (average time * sec/object) (glob)
  Parameter count             : 5 (average time * sec/parameter) (glob)

The decorated form, with attribute names, states and type labels:

  $ dmbus_dump -F DECORATED -U "$U/Device" | grep -v -e @ -e total -e count -e '^$'
  \x1b[1m[Device]\x1b[0m\x1b[2m (state=ready)\x1b[0m (esc)
   |-----> int32 \x1b[1mA\x1b[0m = \x1b[4m1\x1b[0m \x1b[2m\x1b[0m\x1b[2m (state=ready)\x1b[0m (esc)
   |----> string \x1b[1mName\x1b[0m = \x1b[4mgateway\x1b[0m \x1b[2m\x1b[0m\x1b[2m (persistent,state=ready)\x1b[0m (esc)
  \x1b[1m[Device.Info]\x1b[0m\x1b[2m (state=ready)\x1b[0m (esc)
   |----> string \x1b[1mB\x1b[0m = \x1b[4mx\x1b[0m \x1b[2m\x1b[0m\x1b[2m (read_only,state=ready)\x1b[0m (esc)
  \x1b[1m[Device.User.1]\x1b[0m\x1b[2m (instance,state=ready)\x1b[0m (esc)
   |----> string \x1b[1mName\x1b[0m = \x1b[4malice\x1b[0m \x1b[2m\x1b[0m\x1b[2m (state=ready)\x1b[0m (esc)
  \x1b[1m[Device.User.2]\x1b[0m\x1b[2m (instance,state=ready)\x1b[0m (esc)
   |----> string \x1b[1mName\x1b[0m = \x1b[4mbob\x1b[0m \x1b[2m\x1b[0m\x1b[2m (state=ready)\x1b[0m (esc)
  $ dmbus_dump -F DECORATED -F SIMPLE -U "$U/Device/Info" | grep Info
  Device.Info
  Device.Info.B=x
  $ dmbus_dump -F foo -U "$U/Device/Info" | grep Info; echo "status ${PIPESTATUS[0]}"
  dmbus_dump: invalid value 'foo' for -F: SIMPLE or DECORATED
  status 2

A path with pattern characters is a find; "name=value" at its end must
match a parameter:

  $ dmbus_dump -U "$U/Device/User/*" | grep -v -e @ -e total
  Device.User.1
  Device.User.1.Name=alice
  Device.User.2
  Device.User.2.Name=bob
  
  Object count              : 2 (average time * sec/object) (glob)
  Parameter count             : 2 (average time * sec/parameter) (glob)
  $ dmbus_dump -U "$U/Device/User/*/Name=bob" | grep Device
  Device.User.2
  Device.User.2.Name=bob

The request bits as traced (the find condition is added after the trace):

  $ attrs() { dmbus_dump -v -v -v -v "$@" | notrace | grep -o -e 'Request attributes = 0x[0-9A-F]*' -e 'Request depth = -\?[0-9]*' -e 'Path = [^ ]*' -e 'Create [a-z ]* request'; }
  $ attrs -U "$U/Device"
  Request attributes = 0x00000802
  Request depth = -1
  Path = /Device
  Create get object request
  $ attrs -u -U "$U/Device" | head -1
  Request attributes = 0x00000002
  $ attrs -P -C -I -T -o -U "$U/Device" | head -1
  Request attributes = 0x0002083E
  $ attrs -U "$U/Device/User/*[12]/Name=alice" | sed -n '1p;4p'
  Request attributes = 0x00000802
  Create find objects request
  $ attrs -U "$U/Dev=x" | tail -1
  Create get object request
  $ attrs -D -1 -U "$U/Device" | sed -n 2p
  Request depth = -1
  $ attrs -D 2 -U "$U" | sed -n 2,3p
  Request depth = 2
  Path = /

--parameters restricts the values to the names listed; empty names between
the commas are dropped:

  $ dmbus_dump --parameters "A,,B," -U "$U/Device" | grep 'Device.*='
  Device.A=1
  Device.Info.B=x

-n gets no initial objects; -o gets one item per tree, printed depth first,
children before instances, while only the top item is counted:

  $ dmbus_dump -n -U "$U/Device" | grep -c Device
  0
  [1]
  $ dmbus_dump -o -U "$U/Device" | grep -v -e @ -e total
  Device
  Device.A=1
  Device.Name=gateway
  Device.Info
  Device.Info.B=x
  Device.User
  Device.User.1
  Device.User.1.Name=alice
  Device.User.2
  Device.User.2.Name=bob
  
  Object count              : 1 (average time * sec/object) (glob)
  Parameter count             : 2 (average time * sec/parameter) (glob)

With a user name the session is opened first, and the request follows its
answer:

  $ dmbus_dump --username nobody -U "$U/Device/Info" | grep Info; echo "status ${PIPESTATUS[0]}"
  Device.Info
  Device.Info.B=x
  status 0

Notification mode: the run goes on after the initial objects. A value
change, a new instance and a broadcast custom notification are printed as
framed blocks; SIGINT ends the run without a summary, status 0.

  $ dmbus_dump -p -a -c -U "$U/Device" > watch.out 2>&1 &
  $ echo $! > dump.pid
  $ for i in $(seq 300); do grep -qs User.2.Name watch.out && break; sleep 0.1; done
  $ kill -USR1 $(cat server.pid)
  $ for i in $(seq 300); do grep -qs newValue watch.out && break; sleep 0.1; done
  $ kill -USR2 $(cat server.pid)
  $ for i in $(seq 300); do grep -qs "Object added" watch.out && break; sleep 0.1; done
  $ kill -HUP $(cat server.pid)
  $ for i in $(seq 300); do grep -qs "Custom" watch.out && break; sleep 0.1; done
  $ kill -INT $(cat dump.pid); wait $(cat dump.pid); echo "status $?"
  status 0
  $ cat watch.out
  request start @ * sec (glob)
  Device
  Device.A=1
  Device.Name=gateway
  Device.Info
  Device.Info.B=x
  Device.User.1
  Device.User.1.Name=alice
  Device.User.2
  Device.User.2.Name=bob
  ===========================================================================
  \tType.........: 1/A (Parameter value changed) (esc)
  \tObject Path..: Device (esc)
  \t\toldValue = 1 (esc)
  \t\tnewValue = 2 (esc)
  ===========================================================================
  
  ===========================================================================
  \tType.........: 2/carol (Object added) (esc)
  \tObject Path..: Device.User.3 (esc)
  \t\tIndex = 3 (esc)
  \t\tKey = carol (esc)
  ===========================================================================
  
  ===========================================================================
  \tType.........: 1/Name (Parameter value changed) (esc)
  \tObject Path..: Device.User.3 (esc)
  \t\toldValue =  (esc)
  \t\tnewValue = carol (esc)
  ===========================================================================
  
  ===========================================================================
  \tType.........: 100/Ping (Custom) (esc)
  \tObject Path..: Device (esc)
  \t\tText = hello (esc)
  ===========================================================================
  

The change is there for the next reader:

  $ dmbus_dump -U "$U/Device" | grep -e Device.A -e User.3
  Device.A=2
  Device.User.3
  Device.User.3.Name=carol

-c alone keeps the request open too: the custom notification reaches a
watch that asked for nothing else.

  $ dmbus_dump -c -U "$U/Device/Info" > custom.out 2>&1 &
  $ echo $! > dump.pid
  $ for i in $(seq 300); do grep -qs Info.B custom.out && break; sleep 0.1; done
  $ kill -HUP $(cat server.pid)
  $ for i in $(seq 300); do grep -qs "Custom" custom.out && break; sleep 0.1; done
  $ kill -INT $(cat dump.pid); wait $(cat dump.pid); echo "status $?"
  status 0
  $ grep -e Type -e Text custom.out
  \tType.........: 100/Ping (Custom) (esc)
  \t\tText = hello (esc)

Output that does not reach its reader is a failure, said on standard error:
a full disk, a closed standard output, a pipe whose reader is gone (SIGPIPE
is ignored, so the write fails). A watch stops at once instead of running
on.

  $ dmbus_dump -U "$U/Device" > /dev/full; echo "status $?"
  dmbus_dump: cannot write the output: No space left on device
  status 1
  $ dmbus_dump -U "$U/Device" >&-; echo "status $?"
  dmbus_dump: cannot write the output: standard output is closed
  status 1
  $ mkfifo gone; exec 3<>gone 4>gone 3<&-
  $ dmbus_dump -U "$U/Device" >&4; echo "status $?"
  dmbus_dump: cannot write the output: Broken pipe
  status 1
  $ dmbus_dump -p -U "$U/Device" >&4; echo "status $?"
  dmbus_dump: cannot write the output: Broken pipe
  status 1
  $ exec 4>&-

When the serving process goes away, its subscription is cancelled: the
summary is printed, the status is 1 and standard error says so. Its
stopping notification reaches the tool as a broadcast first. The counters
cover everything since the start, the initial objects included.

  $ dmbus_dump -p -U "$U/Device/Info" > gone.out 2> gone.err &
  $ echo $! > dump.pid
  $ for i in $(seq 300); do grep -qs Info.B gone.out && break; sleep 0.1; done
  $ kill $(cat server.pid); wait $(cat server.pid)
  $ wait $(cat dump.pid); echo "status $?"
  status 1
  $ grep -v @ gone.out
  Device.Info
  Device.Info.B=x
  ===========================================================================
  \tType.........: 11/dump_test_server (Application Stopping) (esc)
  \tObject Path..:  (esc)
  ===========================================================================
  
  total time    = * sec (glob)
  
  Object count              : 1 (average time * sec/object) (glob)
  Parameter count             : 1 (average time * sec/parameter) (glob)
  $ sed "s|$PWD|TEST|" gone.err
  dmbus_dump: dmbus://ipc:{TEST/sys.sock}/Device/Info cancelled the request

A watch whose router stops is told so: its request is cancelled, the tool
says why on standard error and ends with status 1.

  $ dmbus_dump -c -U "$U/" > lost.out 2> lost.err &
  $ echo $! > dump.pid
  $ for i in $(seq 600); do grep -qs "request start" lost.out && break; sleep 0.1; done
  $ kill $(cat sysbus.pid); wait $(cat sysbus.pid)
  $ wait $(cat dump.pid); echo "status $?"
  status 1
  $ sed "s|$PWD|TEST|" lost.err
  dmbus_dump: lost dmbus://ipc:{TEST/sys.sock}/: the connection was closed
