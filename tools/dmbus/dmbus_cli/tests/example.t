dmbus_cli against the router and the plug-in host serving the example
plug-in (everybody may read and call, only root may change), as root and
as the user nobody.

  $ . "$TESTDIR/bus.sh"
  $ start_host example "$P/lib/example/example.odl" Example

get prints the object and everything below it (its instances, not the
templates themselves) as dmbus_json prints the object dumps that -j writes;
an instance by index or by key:

  $ dmbus_cli get Example | grep -v Started
  Example
  Example.Description=Example plug-in of the data-model bus
  Example.CounterNumberOfEntries=2
  Example.Counter.1
  Example.Counter.1.Name=visits
  Example.Counter.1.Value=0
  Example.Counter.1.Step=1
  Example.Counter.2
  Example.Counter.2.Name=errors
  Example.Counter.2.Value=0
  Example.Counter.2.Step=10
  $ diff <(dmbus_cli -j get Example | dmbus_json) <(dmbus_cli get Example) && echo same
  same

The empty path is the whole bus (this host's objects alone here):

  $ diff <(dmbus_cli get '') <(dmbus_cli get Example) && echo same
  same
  $ both get Example.Counter.errors
  nobody:
  Example.Counter.2
  Example.Counter.2.Name=errors
  Example.Counter.2.Value=0
  Example.Counter.2.Step=10
  [0]
  root:
  Example.Counter.2
  Example.Counter.2.Name=errors
  Example.Counter.2.Value=0
  Example.Counter.2.Step=10
  [0]

Every command as nobody, then as root; a refusal says the bus's reason and
changes nothing:

  $ both set Example.Counter.visits Value=5 Step=2
  nobody:
  dmbus_cli: set Example.Counter.visits: Access denied (Value)
  dmbus_cli: set Example.Counter.visits: Access denied (Step)
  [1]
  root:
  [0]
  $ both add Example.Counter hits Step=3
  nobody:
  dmbus_cli: add Example.Counter: Access denied
  [1]
  root:
  Example.Counter.3
  [0]
  $ both call Example.Counter.hits increment by=4
  nobody:
  4
  [0]
  root:
  8
  [0]
  $ both call Example.Counter.3 read
  nobody:
  false
  value=8
  step=3
  [0]
  root:
  false
  value=8
  step=3
  [0]
  $ both call Example total
  nobody:
  13
  [0]
  root:
  13
  [0]
  $ both find 'Example.Counter.*.Step=[23]'
  nobody:
  Example.Counter.1
  Example.Counter.1.Name=visits
  Example.Counter.1.Value=5
  Example.Counter.1.Step=2
  Example.Counter.3
  Example.Counter.3.Name=hits
  Example.Counter.3.Value=8
  Example.Counter.3.Step=3
  [0]
  root:
  Example.Counter.1
  Example.Counter.1.Name=visits
  Example.Counter.1.Value=5
  Example.Counter.1.Step=2
  Example.Counter.3
  Example.Counter.3.Name=hits
  Example.Counter.3.Value=8
  Example.Counter.3.Step=3
  [0]
  $ both del Example.Counter.hits
  nobody:
  dmbus_cli: del Example.Counter.hits: Access denied (Example.Counter.3)
  [1]
  root:
  [0]
  $ both setting example TraceLevel=400
  nobody:
  dmbus_cli: setting example: the bus passes settings on only from root or from its own user (uid 0)
  [1]
  root:
  [0]

The setting reached the host: the line of the next one passes the level
the first set.

  $ dmbus_cli setting example TraceLevel=401 && for i in $(seq 300); do grep -qs "Change TraceLevel to 401" example.log && break; sleep 0.1; done
  $ grep -c "Change TraceLevel" example.log
  1

JSON output: the new instance's path, a call's return and out-arguments,
a find's objects as a list of object dumps:

  $ dmbus_cli -j add Example.Counter misses
  {"path":"Example.Counter.4"}
  $ dmbus_cli -j call Example.Counter.misses read
  {"return":true,"arguments":{"value":0,"step":1}}
  $ dmbus_cli -j find 'Example.Counter.*.Name=misses' | dmbus_json
  Example.Counter.4
  Example.Counter.4.Name=misses
  Example.Counter.4.Value=0
  Example.Counter.4.Step=1

Control characters in values print escaped as dmbus_dump shows them, and
JSON-escaped with -j:

  $ dmbus_cli set Example.Counter.misses Name=$'two\nlines\e[31m'
  $ dmbus_cli get Example.Counter.4 | grep Name
  Example.Counter.4.Name=two\nlines\x1B[31m
  $ dmbus_cli -j get Example.Counter.4 | grep -o '"value":"two[^"]*"'
  "value":"two\nlines\u001B[31m"

Bytes of no valid UTF-8 character too, and in the same way in a value, in
a path that is not found and in any other message:

  $ dmbus_cli set Example.Counter.misses Name=$'caf\xe9 \xff\xfe ok \xc3\xa9'
  $ dmbus_cli get Example.Counter.4 | grep Name
  Example.Counter.4.Name=caf\\xE9 \\xFF\\xFE ok \xc3\xa9 (esc)
  $ dmbus_cli get $'Example.Counter.\e[31m\xff\xfe'
  dmbus_cli: get Example.Counter.\x1B[31m\xFF\xFE: Not found
  [1]

A value from a file, or from standard input with @-, whole but for one line
end at its end: 1 MiB, more than a command line takes; @@ starts a value
with @:

  $ head -c 1048576 /dev/zero | tr '\0' x > big.txt
  $ dmbus_cli set Example.Counter.misses Name=@big.txt
  $ dmbus_cli get Example.Counter.4 | sed -n 's/^Example.Counter.4.Name=//p' | tr -d '\n' | cmp - big.txt && echo same
  same
  $ printf 'from\nstandard input\n\n' | dmbus_cli set Example.Counter.misses Name=@-
  $ dmbus_cli get Example.Counter.4 | grep Name
  Example.Counter.4.Name=from\nstandard input\n
  $ dmbus_cli set Example.Counter.misses Name=@@home Step=@- <<< 7
  $ dmbus_cli get Example.Counter.4 | grep -e Name -e Step
  Example.Counter.4.Name=@home
  Example.Counter.4.Step=7

watch, as nobody, prints each change until SIGINT (status 0); Step changes
probe until the subscription is in place:

  $ /tmp/plain/as_nobody watch Example > watch.out 2>&1 &
  $ echo $! > watch.pid
  $ for i in $(seq 2 301); do dmbus_cli set Example.Counter.1 Step=$i; grep -qs Step watch.out && break; sleep 0.1; done
  $ dmbus_cli set Example.Counter.1 Value=6
  $ dmbus_cli add Example.Counter late > /dev/null
  $ dmbus_cli del Example.Counter.misses
  $ for i in $(seq 300); do grep -qs deleted watch.out && break; sleep 0.1; done
  $ kill -INT $(cat watch.pid); wait $(cat watch.pid); echo "[$?]"
  [0]
  $ grep -v Step watch.out
  changed Example.Counter.1.Value=6
  added Example.Counter.5
  changed Example.Counter.5.Name=late
  deleted Example.Counter.4

With -j one object per notification; SIGTERM ends it as well:

  $ dmbus_cli -j watch Example.Counter.2 > watch.json 2>&1 &
  $ echo $! > watch.pid
  $ for i in $(seq 2 301); do dmbus_cli set Example.Counter.2 Step=$i; grep -qs Step watch.json && break; sleep 0.1; done
  $ dmbus_cli set Example.Counter.2 Value=7
  $ for i in $(seq 300); do grep -qs '"name":"Value"' watch.json && break; sleep 0.1; done
  $ kill -TERM $(cat watch.pid); wait $(cat watch.pid); echo "[$?]"
  [0]
  $ grep '"name":"Value"' watch.json
  {"type":1,"name":"Value","path":"Example.Counter.2","parameters":{"oldValue":0,"newValue":7}}

Output that does not reach its reader is a failure: a full device, and a
watch whose reader went away:

  $ dmbus_cli get Example > /dev/full; echo "[$?]"
  dmbus_cli: cannot write the output: No space left on device
  [1]
  $ mkfifo lines
  $ head -n 1 lines > first.out &
  $ dmbus_cli watch Example.Counter.1 > lines 2> lost.err &
  $ echo $! > watch.pid
  $ for i in $(seq 300); do dmbus_cli set Example.Counter.1 Value=$((100 + i)); kill -0 $(cat watch.pid) 2>/dev/null || break; sleep 0.1; done
  $ wait $(cat watch.pid); echo "[$?]"
  [1]
  $ grep -c changed first.out; cat lost.err
  1
  dmbus_cli: cannot write the output: Broken pipe

A watch ends with status 1 when its host stops:

  $ dmbus_cli watch Example > gone.out 2>&1 &
  $ echo $! > watch.pid
  $ for i in $(seq 2 301); do dmbus_cli set Example.Counter.1 Step=$i; grep -qs Step gone.out && break; sleep 0.1; done
  $ stop example.pid
  $ wait $(cat watch.pid); echo "[$?]"
  [1]
  $ grep -v Step gone.out
  dmbus_cli: watch Example: ended: the bus gave it up

  $ stop sysbus.pid
