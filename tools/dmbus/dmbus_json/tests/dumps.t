Dumps written by the object-dump writer over the JSON value writer.

The built-in example tree holds every scalar type, a child and instances:

  $ jsonvp_dumpobject --example > example.json
  $ dmbus_json example.json
  Device
  Device.A=1
  Device.Name=gateway "one"\ttab (esc)
  Device.Uptime=123456789012
  Device.Offset=-5
  Device.Small=-8
  Device.Port=8080
  Device.Temperature=21.500000
  Device.Enabled=true
  Device.BootTime=2024-02-03T04:05:06Z
  Device.Unset=null
  Device.Info
  Device.Info.B=x
  Device.User
  Device.User.1
  Device.User.1.Name=alice
  Device.User.2
  Device.User.2.Name=bob

The dump puts "objectInfo" first whatever order the tree was described in:

  $ cat > tree.json <<'X'
  > [{"children":[{"parameters":[{"value":0.25,"name":"R"}],"key":"Sub"}],
  >   "parameters":[{"value":"a\u00e9b","name":"S"},{"value":-9223372036854775807,"name":"N"}],
  >   "key":"Root","attributes":["persistent"],
  >   "instances":[{"key":"1"},{"key":"2","children":[{"key":"Leaf"}]}]},
  >  {"key":"Second","parameters":[{"name":"E","value":{"nested":true}}]}]
  > X
  $ jsonvp_dumpobject tree.json | tee dump.json | cut -c1-60
  [{"objectInfo":{"key":"Root","attributes":["persistent"]},"p
  $ dmbus_json dump.json
  Root
  Root.S=a\xc3\xa9b (esc)
  Root.N=-9223372036854775807
  Root.Sub
  Root.Sub.R=0.250000
  Root.1
  Root.2
  Root.2.Leaf
  Second
  Second.E=

The same dump read in chunks through a pipe gives the same lines:

  $ dmbus_json dump.json | md5sum > a; cat dump.json | dmbus_json | md5sum > b; cmp a b
