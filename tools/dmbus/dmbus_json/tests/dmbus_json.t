The example dump, on standard input:

  $ echo '{"objectInfo":{"key":"Device","attributes":{}},"parameters":[{"name":"A","value":1,"attributes":[]}],"children":[{"objectInfo":{"key":"Info"},"parameters":[{"name":"B","value":"x"}]}]}' | dmbus_json
  Device
  Device.A=1
  Device.Info
  Device.Info.B=x

Value texts:

  $ cat > values.json <<'X'
  > {"objectInfo":{"key":"P"},"parameters":[
  >  {"name":"a","value":42},{"name":"b","value":1.5},{"name":"c","value":true},
  >  {"name":"d","value":false},{"name":"e","value":null},{"name":"f","value":"s t"},
  >  {"name":"g","value":-7},{"name":"h","value":1e-7},{"name":"i","value":""}]}
  > X
  $ dmbus_json values.json
  P
  P.a=42
  P.b=1.500000
  P.c=true
  P.d=false
  P.e=null
  P.f=s t
  P.g=-7
  P.h=0.000000
  P.i=

Siblings under children and instances, and a top-level array of objects:

  $ echo '{"objectInfo":{"key":"D"},"children":[{"objectInfo":{"key":"X"},"parameters":[{"name":"p","value":1}]},{"objectInfo":{"key":"Y"},"parameters":[{"name":"p","value":1}]}]}' | dmbus_json
  D
  D.X
  D.X.p=1
  D.Y
  D.Y.p=1
  $ echo '{"objectInfo":{"key":"D"},"instances":[{"objectInfo":{"key":"1"},"parameters":[{"name":"p","value":1}]},{"objectInfo":{"key":"2"}}],"parameters":[{"name":"q","value":2}]}' | dmbus_json
  D
  D.1
  D.1.p=1
  D.2
  D.q=2
  $ echo '[{"objectInfo":{"key":"X"},"parameters":[{"name":"p","value":1}]},{"objectInfo":{"key":"Y"}}]' | dmbus_json
  X
  X.p=1
  Y

Each parameter starts with an empty name and value:

  $ echo '{"objectInfo":{"key":"D"},"parameters":[{"name":"A","value":1},{"name":"B"},{"value":3}]}' | dmbus_json
  D
  D.A=1
  D.B=
  D.=3

Keys that mean nothing where they stand change nothing, and malformed
parts never shift the path of what follows:

  $ cat > odd.json <<'X'
  > {"key":"no","name":"no","objectInfo":{"key":"D","name":"no","attributes":{"key":"no","children":[]}},
  >  "parameters":[{"name":"A","value":1,"key":"no","attributes":{"name":"no","value":2}}],
  >  "extra":{"parameters":[{"name":"Z","value":9}]},
  >  "children":[
  >   {"objectInfo":{"key":"C1","key":"C2"},"parameters":[{"name":"p","value":1}]},
  >   {"parameters":[{"name":"nokey","value":1}]},
  >   {"objectInfo":{"key":"C3"},"children":null,"instances":5,"parameters":{"name":"M","value":1}},
  >   {"objectInfo":{"key":{"deep":"no"}},"parameters":[{"name":["x"],"value":{"v":1}}]},
  >   {"objectInfo":{"key":"C4"},"parameters":[{"name":"q","value":2,"objectInfo":{"key":"bad"}}]}
  >  ],
  >  "parameters":[{"name":"B","value":2}]}
  > X
  $ dmbus_json odd.json
  D
  D.A=1
  D.Z=9
  D.C1
  D.C1.p=1
  D.nokey=1
  D.C3
  D.=
  D.C4
  D.C4.q=2
  D.B=2

Comments are accepted; string bytes are taken as they come, UTF-8 or not
(the framework writes them so), and printed with bytes of no valid UTF-8
character escaped:

  $ printf '/*c*/{"objectInfo":{"key":"K"}} // end\n' | dmbus_json
  K
  $ printf '{"objectInfo":{"key":"K\xe9"},"parameters":[{"name":"A","value":"\xff\xfe"}]}' | dmbus_json | od -An -c | tr -s ' '
   K \ x E 9 \n K \ x E 9 . A = \ x
   F F \ x F E \n

Every 64-bit number a dump can hold reads, and integers print as they
stand:

  $ echo '{"objectInfo":{"key":"N"},"parameters":[{"name":"max","value":18446744073709551615},{"name":"min","value":-9223372036854775808},{"name":"big","value":9223372036854775808},{"name":"d","value":2.5e3}]}' | dmbus_json
  N
  N.max=18446744073709551615
  N.min=-9223372036854775808
  N.big=9223372036854775808
  N.d=2500.000000

Control bytes in keys, names and values are escaped as dmbus_dump escapes
them, so a value can neither forge a line nor drive the terminal:

  $ printf '{"objectInfo":{"key":"K\\nFake"},"parameters":[{"name":"N\\r","value":"v\\u001b[31m\\nK.Forged=1"},{"name":"T","value":"a\\tb\\u007f"}]}' | dmbus_json
  K\nFake
  K\nFake.N\r=v\x1B[31m\nK.Forged=1
  K\\nFake.T=a\tb\\x7F (esc)

Truncated input prints what was complete and is reported:

  $ printf '{"objectInfo":{"key":"D"},"parameters":[{"name":"A","value":1}' | dmbus_json
  D
  D.A=1
  parse error: premature EOF at byte 62
  [1]

Empty input prints and reports nothing:

  $ dmbus_json < /dev/null
  $ printf ' \n\t' | dmbus_json

A lone quotation mark is a cut document, and a document that is a scalar
is no object dump; both are failures:

  $ printf '"' | dmbus_json
  parse error: premature EOF at byte 1
  [1]
  $ echo '"x"' | dmbus_json
  not an object dump: the document is neither an object nor an array
  [1]
  $ printf '5' | dmbus_json
  not an object dump: the document is neither an object nor an array
  [1]

Lines that standard output refuses are a failure:

  $ echo '{"objectInfo":{"key":"G"}}' | dmbus_json > /dev/full
  write error: No space left on device
  [1]

Text after the document is reported:

  $ echo '{"objectInfo":{"key":"A"}} {"objectInfo":{"key":"B"}}' | dmbus_json
  A
  parse error: trailing garbage at byte 28, near "{\"objectInfo\":{\"key\":\"A\"}} {"
  [1]

A file that cannot be opened is reported and the others are read; the
status is 1:

  $ echo '{"objectInfo":{"key":"G"}}' > good.json
  $ dmbus_json /nonexist good.json
  Failed to open /nonexist: No such file or directory
  G
  [1]
  $ dmbus_json good.json good.json
  G
  G
  $ dmbus_json .
  .: error on file read.
  [1]

The error text is printed as text, never used as a format; one report per
stream:

  $ printf '{"a":%%n%%s%%x}' | dmbus_json
  lexical error: invalid char in json text at byte 6, near "{\"a\":%"
  [1]
  $ { printf '[x'; head -c 200000 /dev/zero | tr '\\0' ' '; } | dmbus_json 2>&1 | grep -c error
  1

Deep nesting is refused, with no crash and bounded memory:

  $ python3 -c "print('['*1000000)" > deep.json
  $ dmbus_json deep.json
  deep.json: nesting deeper than 1000 levels
  [1]

Large input across read chunks matches a reference flattening:

  $ python3 - > big.json <<'X'
  > import json
  > params = [{"name": "p%d" % i, "value": i * 3, "attributes": {}} for i in range(10000)]
  > print(json.dumps({"objectInfo": {"key": "Big", "attributes": {}}, "parameters": params}))
  > X
  $ wc -c < big.json | awk '{print ($1 > 65535)}'
  1
  $ python3 -c "
  > import json
  > d = json.load(open('big.json'))
  > print(d['objectInfo']['key'])
  > for p in d['parameters']: print('%s.%s=%s' % (d['objectInfo']['key'], p['name'], p['value']))
  > " > expected
  $ dmbus_json big.json > got
  $ cmp got expected && wc -l < got
  10001

Long values that the reads cut come whole, escapes included:

  $ python3 - > long.json <<'X'
  > import json
  > v = ("x" * 65530 + "\u00e9\n\"\\\ud83d\ude00") * 40
  > print(json.dumps({"objectInfo": {"key": "L" * 70000}, "parameters": [{"name": "V", "value": v}, {"name": "W", "value": 1}]}))
  > X
  $ python3 - > expected <<'X'
  > v = ("x" * 65530 + "\u00e9\n\"\\\U0001F600") * 40
  > k = "L" * 70000
  > print(k)
  > print(k + ".V=" + v.replace("\n", "\\n"))
  > print(k + ".W=1")
  > X
  $ dmbus_json long.json > got
  $ cmp got expected && wc -c < got
  2831610

Bad input is reported in one line naming what was wrong and where; the
input quoted in it, and a file name, are escaped:

  $ printf '{"objectInfo":\033[2J\033]0;title\007}' | dmbus_json
  lexical error: invalid char in json text at byte 15, near "{\"objectInfo\":\x1B"
  [1]
  $ printf '{"objectInfo":{"key":"K\033[2J"}}\n' | dmbus_json
  lexical error: invalid character inside string at byte 23, near "{\"objectInfo\":{\"key\":\"K"
  [1]
  $ dmbus_json "$(printf 'no\033[31mfile')"
  Failed to open no\x1B[31mfile: No such file or directory
  [1]
  $ { printf '{"objectInfo":{"key":"'; head -c 100000 /dev/zero | tr '\0' x; printf '\001"}}'; } > cut.json
  $ dmbus_json cut.json
  cut.json: lexical error: invalid character inside string at byte 100022
  [1]
  $ { printf '{"objectInfo":{"key":"'; head -c 100000 /dev/zero | tr '\0' x; printf '\\q"}}'; } | dmbus_json
  lexical error: inside a string, '\' occurs before a character which it may not at byte 100023
  [1]
  $ { printf '{"objectInfo":{"key":"'; head -c 100000 /dev/zero | tr '\0' x; } | dmbus_json
  parse error: premature EOF at byte 100022
  [1]
