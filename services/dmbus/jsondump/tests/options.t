dmbus_objdump's -D takes a whole number from -1 (no limit, as the largest
depth is); anything else gets one line naming it, the usage, status 2 and
no dump:

  $ printf 'object A\n  param uint32 N = 1\n  object B\n    param string S = "x"\n  end\nend\n' > a.odl
  $ for d in abc -2 1x "" 4294967296 " 1" 1.0; do
  >   dmbus_objdump -D "$d" a.odl > out 2> err; echo "'$d': $? [$(cat out)] $(head -1 err)"
  > done
  'abc': 2 [] dmbus_objdump: invalid value 'abc' for -D: a whole number from -1 (no limit)
  '-2': 2 [] dmbus_objdump: invalid value '-2' for -D: a whole number from -1 (no limit)
  '1x': 2 [] dmbus_objdump: invalid value '1x' for -D: a whole number from -1 (no limit)
  '': 2 [] dmbus_objdump: invalid value '' for -D: a whole number from -1 (no limit)
  '4294967296': 2 [] dmbus_objdump: invalid value '4294967296' for -D: a whole number from -1 (no limit)
  ' 1': 2 [] dmbus_objdump: invalid value ' 1' for -D: a whole number from -1 (no limit)
  '1.0': 2 [] dmbus_objdump: invalid value '1.0' for -D: a whole number from -1 (no limit)
  $ dmbus_objdump -D -1 -p A a.odl | cmp - <(dmbus_objdump -p A a.odl) && echo same
  same
  $ dmbus_objdump -D 0 -p A a.odl | grep -c '"B"'
  0
  [1]
  $ dmbus_objdump -D 1 -p A a.odl | grep -c '"B"'
  1

A dump whose output is lost is a failure:

  $ dmbus_objdump a.odl > /dev/full; echo "status $?"
  cannot write the dump: No space left on device
  status 1

-h prints the help on standard output, with each option, and succeeds; an
unknown option gets it on standard error with the usage status:

  $ dmbus_objdump -h > out 2> err; echo "status $?"; cat err; grep -c '^  -[Dph] ' out
  status 0
  3
  $ head -1 out
  usage: dmbus_objdump [-D depth] [-p path] FILE.odl...
  $ dmbus_objdump -x a.odl > out 2> err; echo "status $?"; cat out; tail -n +2 err | head -1
  status 2
  usage: dmbus_objdump [-D depth] [-p path] FILE.odl...
