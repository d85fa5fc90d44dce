Real object dumps: the framework's JSON object dump (dmbus_objdump) of the
example plug-in's definition, loaded with its plug-in, flattened by
dmbus_json.

  $ ODL="$GW_SOURCE_DIR/examples/example.odl"
  $ dmbus_objdump "$ODL" > example.json; echo $?
  0
  $ head -c 40 example.json; echo
  [{"objectInfo":{"key":"Example","attribu
  $ dmbus_json example.json; echo "status $?"
  Example
  Example.Description=Example plug-in of the data-model bus
  Example.Started=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (re)
  Example.CounterNumberOfEntries=2
  Example.Counter
  Example.Counter.Name=null
  Example.Counter.Value=0
  Example.Counter.Step=1
  Example.Counter.1
  Example.Counter.1.Name=visits
  Example.Counter.1.Value=0
  Example.Counter.1.Step=1
  Example.Counter.2
  Example.Counter.2.Name=errors
  Example.Counter.2.Value=0
  Example.Counter.2.Step=10
  status 0

A dump that starts below the root names its first object by its whole
path, so the lines read like bus paths; depth 0 is that object alone:

  $ dmbus_objdump -p Example.Counter.2 "$ODL" | dmbus_json
  Example.Counter.2
  Example.Counter.2.Name=errors
  Example.Counter.2.Value=0
  Example.Counter.2.Step=10
  $ dmbus_objdump -p Example -D 0 "$ODL" | dmbus_json
  Example
  Example.Description=Example plug-in of the data-model bus
  Example.Started=* (glob)
  Example.CounterNumberOfEntries=2

A definition of our own, with values that need escaping on the way and
come out raw:

  $ cat > own.odl <<'X'
  > object Device
  >   param string Name = "a \"quoted\" name"
  >   param int32 Offset = -5
  >   param bool Enabled = true
  >   object Info
  >     param string B = "x"
  >   end
  >   template User
  >     param string Name
  >     instance "alice"
  >       set Name = "alice"
  >     end
  >   end
  > end
  > object Second
  > end
  > X
  $ dmbus_objdump own.odl | dmbus_json
  Device
  Device.Name=a "quoted" name
  Device.Offset=-5
  Device.Enabled=true
  Device.Info
  Device.Info.B=x
  Device.User
  Device.User.Name=null
  Device.User.1
  Device.User.1.Name=alice
  Second

Every value the framework writes reads back, and the lines after it are
not lost: the extremes of the 64-bit types, bytes that are not UTF-8 and
control bytes (both escaped on output, as every tool shows them):

  $ cat > edge.odl <<'X'
  > object Edge
  >   param uint64 Max = 18446744073709551615
  >   param int64 Min = -9223372036854775808
  >   param string Latin = "caf\xe9"
  >   param string Esc = "a\x1b[2Jb\nEdge.Forged=1"
  >   param string After = "still here"
  > end
  > X
  $ dmbus_objdump edge.odl | dmbus_json; echo "status $?"
  Edge
  Edge.Max=18446744073709551615
  Edge.Min=-9223372036854775808
  Edge.Latin=caf\xE9
  Edge.Esc=a\\x1B[2Jb\\nEdge.Forged=1 (esc)
  Edge.After=still here
  status 0

Failures of the producer are reported and end with a non-zero status:

  $ dmbus_objdump nothing.odl; echo "status $?"
  * (glob)
  status 1
  $ dmbus_objdump -p Nowhere own.odl; echo "status $?"
  no object Nowhere
  status 1
  $ dmbus_objdump; echo "status $?"
  usage: dmbus_objdump [-D depth] [-p path] FILE.odl...
  status 2
