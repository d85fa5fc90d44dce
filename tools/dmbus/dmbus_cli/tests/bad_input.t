Bad input: one line on standard error naming the program, the command, the
path and the reason; status 2 for a usage error (nothing is sent), 1 for an
error answer.

  $ . "$TESTDIR/bus.sh"
  $ start_host example "$P/lib/example/example.odl" Example
  $ t() { dmbus_cli "$@"; echo "[$?]"; }

The help, on standard output with status 0, also after the command, and one
command's:

  $ t -h
  Usage: dmbus_cli [OPTIONS] COMMAND OPERANDS...
  Every operation of the data-model bus from a shell.
  
  Options (before or after the command; operands that start with '-'
  go after --):
     -h, --help          Print this help
     -j, --json          JSON output
     -t, --timeout=SECS  Give up when no answer came within SECS seconds,
                         from 1 to 86400 (default 30; watch waits for
                         changes without end)
     -U, --URI=URI       The endpoint: dmbus://ipc:{SOCKET} or dmbus://HOST:PORT
                         (default: $DMBUS_SYS_BUS, else the socket $DMBUS_SYSTEM
                         or /var/run/dmbus_sys)
         --version       Print the version
  
  Commands (paths as the tools print them, Example.Counter.1; an instance
  by index or by key; a VALUE @FILE is read from FILE, @- from standard input):
     get PATH                           the object and everything below it
     set PATH NAME=VALUE...             change parameters
     add TEMPLATE [KEY] [NAME=VALUE...] add an instance, print its path
     del PATH                           delete an instance
     call PATH FUNCTION [ARG=VALUE...]  call a function, print its result
     find PATTERN                       the objects whose path matches
     watch PATH                         print changes until stopped
     setting NAME KEY=VALUE...          send host NAME settings (TraceLevel=N)
     list [PATH]                        the paths of the objects below
     describe PATH [MEMBER]             parameters, functions and events
     help [COMMAND]                     this help, or a command's
  [0]
  $ diff <(dmbus_cli help) <(dmbus_cli -h) && diff <(dmbus_cli get Example --help) <(dmbus_cli -h) && echo same
  same
  $ t help add
  Usage: dmbus_cli [OPTIONS] add TEMPLATE [KEY] [NAME=VALUE...]
  Adds an instance to the template, with the key (without one the bus
  chooses the index, and the key is its text) and its parameters set, and
  prints the new instance's path (with -j {"path":...}). A key must name
  the instance back: no dot, not a whole number.
  [0]
  $ t --version | sed 's/ [0-9][0-9.]*$/ VERSION/'
  dmbus_cli VERSION
  [0]

Options go before or after the command; "--" ends them:

  $ diff <(dmbus_cli get Example.Counter.1 -j) <(dmbus_cli -j get Example.Counter.1) && echo same
  same
  $ t get -- -j
  dmbus_cli: get -j: Not found
  [1]

Every usage error below is found before the tool connects: here it is
pointed at a socket that notes each connection.

  $ python3 -c 'import socket, sys
  > s = socket.socket(socket.AF_UNIX)
  > s.bind(sys.argv[1])
  > s.listen()
  > while True:
  >     c, _ = s.accept()
  >     print("connection", flush=True)
  >     c.close()' quiet.sock > quiet.log &
  $ for i in $(seq 300); do [ -S quiet.sock ] && break; sleep 0.1; done
  $ cases() {
  >   while IFS= read -r args; do
  >     eval "set -- $args"
  >     echo "$args"; dmbus_cli -U "dmbus://ipc:{$PWD/quiet.sock}" "$@"; echo "  [$?]"
  >   done
  > }

The command line:

  $ cases <<'EOF'
  > 
  > frobnicate Example
  > -x get Example
  > --depth=1 get Example
  > --json=yes get Example
  > --js=1 get Example
  > --version extra
  > get Example -U
  > -t 0 get Example
  > get Example --timeout=86401
  > -U 'dmbus://ipc:{/run/x}/Example' get Example
  > -U 'http://host:80' get Example
  > get
  > del a b
  > set Example.Counter.1
  > set Example.Counter.1 Value
  > set Example.Counter.1 =5
  > add Example.Counter key other
  > call Example.Counter.1
  > describe Example.Counter.1 read other
  > list Example other
  > setting example
  > help frobnicate
  > EOF
  
  dmbus_cli: no command given (get, set, add, del, call, find, watch, setting, list, describe or help)
    [2]
  frobnicate Example
  dmbus_cli: unknown command 'frobnicate' (get, set, add, del, call, find, watch, setting, list, describe or help)
    [2]
  -x get Example
  dmbus_cli: unknown option -x (an operand that starts with '-' goes after --)
    [2]
  --depth=1 get Example
  dmbus_cli: unknown option --depth=1 (an operand that starts with '-' goes after --)
    [2]
  --json=yes get Example
  dmbus_cli: option --json takes no value
    [2]
  --js=1 get Example
  dmbus_cli: option --json takes no value
    [2]
  --version extra
  dmbus_cli: --version takes no operand: 'extra'
    [2]
  get Example -U
  dmbus_cli: option -U needs a value
    [2]
  -t 0 get Example
  dmbus_cli: invalid value '0' for -t: seconds, a whole number from 1 to 86400
    [2]
  get Example --timeout=86401
  dmbus_cli: invalid value '86401' for -t: seconds, a whole number from 1 to 86400
    [2]
  -U 'dmbus://ipc:{/run/x}/Example' get Example
  dmbus_cli: invalid value 'dmbus://ipc:{/run/x}/Example' for -U: dmbus://ipc:{SOCKET} or dmbus://HOST:PORT (the path is an operand)
    [2]
  -U 'http://host:80' get Example
  dmbus_cli: invalid value 'http://host:80' for -U: dmbus://ipc:{SOCKET} or dmbus://HOST:PORT (the path is an operand)
    [2]
  get
  dmbus_cli: get: missing operand (usage: get PATH)
    [2]
  del a b
  dmbus_cli: del: one operand too many: 'b' (usage: del PATH)
    [2]
  set Example.Counter.1
  dmbus_cli: set: missing NAME=VALUE (usage: set PATH NAME=VALUE...)
    [2]
  set Example.Counter.1 Value
  dmbus_cli: set: 'Value' is no NAME=VALUE (usage: set PATH NAME=VALUE...)
    [2]
  set Example.Counter.1 =5
  dmbus_cli: set: '=5' has no NAME (usage: set PATH NAME=VALUE...)
    [2]
  add Example.Counter key other
  dmbus_cli: add: 'other' is no NAME=VALUE (usage: add TEMPLATE [KEY] [NAME=VALUE...])
    [2]
  call Example.Counter.1
  dmbus_cli: call: missing operand (usage: call PATH FUNCTION [ARG=VALUE...])
    [2]
  describe Example.Counter.1 read other
  dmbus_cli: describe: one operand too many: 'other' (usage: describe PATH [MEMBER])
    [2]
  list Example other
  dmbus_cli: list: one operand too many: 'other' (usage: list [PATH])
    [2]
  setting example
  dmbus_cli: setting: missing NAME=VALUE (usage: setting NAME KEY=VALUE...)
    [2]
  help frobnicate
  dmbus_cli: help: no command 'frobnicate' (get, set, add, del, call, find, watch, setting, list, describe or help)
    [2]

Operands the bus would take otherwise than meant: a path with an empty
element, a key no path names back, a name given twice, a pattern the
matcher would read as something else, a setting that is no trace level, a
value file that cannot be read:

  $ printf 'a\0b' > nul.bin
  $ cases <<'EOF'
  > get .Example
  > list Example.
  > describe Example..Counter
  > set .Example.Counter.1 Value=1
  > add Example.Counter a.b
  > add Example.Counter 7
  > set Example.Counter.1 Value=1 Value=2
  > add Example.Counter k Step=1 Step=2
  > call Example.Counter.1 increment by=1 by=2
  > find 'Example.[abc'
  > find 'Example.*.Name=@(a|b'
  > find 'Example.*.Name=ab\'
  > find 'Example.[[:nope:]]'
  > find 'Example.Counter.[z-a]'
  > find 'Example..*'
  > find 'Example.*.=x'
  > find '=x'
  > setting example TraceLevel=abc
  > setting example TraceLevel=-1
  > setting example dmbus_jsonvp=2147483648
  > setting example TraceLevel=1 TraceLevel=2
  > set Example.Counter.1 Name=@missing.txt
  > set Example.Counter.1 Name=@nul.bin
  > set Example.Counter.1 Name=@- Step=@-
  > EOF
  get .Example
  dmbus_cli: get .Example: a path has no empty element (a leading, trailing or doubled dot)
    [2]
  list Example.
  dmbus_cli: list Example.: a path has no empty element (a leading, trailing or doubled dot)
    [2]
  describe Example..Counter
  dmbus_cli: describe Example..Counter: a path has no empty element (a leading, trailing or doubled dot)
    [2]
  set .Example.Counter.1 Value=1
  dmbus_cli: set .Example.Counter.1: a path has no empty element (a leading, trailing or doubled dot)
    [2]
  add Example.Counter a.b
  dmbus_cli: add Example.Counter: the key 'a.b' has a dot, which no path names back
    [2]
  add Example.Counter 7
  dmbus_cli: add Example.Counter: the key '7' is a whole number, which a path reads as an index
    [2]
  set Example.Counter.1 Value=1 Value=2
  dmbus_cli: set Example.Counter.1: Value given twice
    [2]
  add Example.Counter k Step=1 Step=2
  dmbus_cli: add Example.Counter: Step given twice
    [2]
  call Example.Counter.1 increment by=1 by=2
  dmbus_cli: call Example.Counter.1: by given twice
    [2]
  find 'Example.[abc'
  dmbus_cli: find Example.[abc: a pattern with a '[' without its ']'
    [2]
  find 'Example.*.Name=@(a|b'
  dmbus_cli: find Example.*.Name=@(a|b: a pattern with a group without its ')'
    [2]
  find 'Example.*.Name=ab\'
  dmbus_cli: find Example.*.Name=ab\: a pattern with a backslash at the end
    [2]
  find 'Example.[[:nope:]]'
  dmbus_cli: find Example.[[:nope:]]: a pattern with a bracket expression that matches nothing
    [2]
  find 'Example.Counter.[z-a]'
  dmbus_cli: find Example.Counter.[z-a]: a pattern with a bracket expression that matches nothing
    [2]
  find 'Example..*'
  dmbus_cli: find Example..*: a path has no empty element (a leading, trailing or doubled dot)
    [2]
  find 'Example.*.=x'
  dmbus_cli: find Example.*.=x: a path has no empty element (a leading, trailing or doubled dot)
    [2]
  find '=x'
  dmbus_cli: find =x: the condition NAME=VALUE has no NAME
    [2]
  setting example TraceLevel=abc
  dmbus_cli: setting example: invalid value 'abc' for TraceLevel: a trace level, a whole number from 0 to 2147483647
    [2]
  setting example TraceLevel=-1
  dmbus_cli: setting example: invalid value '-1' for TraceLevel: a trace level, a whole number from 0 to 2147483647
    [2]
  setting example dmbus_jsonvp=2147483648
  dmbus_cli: setting example: invalid value '2147483648' for dmbus_jsonvp: a trace level, a whole number from 0 to 2147483647
    [2]
  setting example TraceLevel=1 TraceLevel=2
  dmbus_cli: setting example: TraceLevel given twice
    [2]
  set Example.Counter.1 Name=@missing.txt
  dmbus_cli: set Example.Counter.1: cannot read Name's value from missing.txt: No such file or directory
    [2]
  set Example.Counter.1 Name=@nul.bin
  dmbus_cli: set Example.Counter.1: cannot read Name's value from nul.bin: it holds a NUL byte, which no value can
    [2]
  set Example.Counter.1 Name=@- Step=@-
  dmbus_cli: set Example.Counter.1: Step=@-: standard input gives one value only
    [2]
  $ wc -l < quiet.log
  0

Values the parameter's or argument's type cannot take, looked up on the bus
first (a value from a file as well), and an argument the function does not
have: nothing changes, which a watch of the whole example sees.

  $ dmbus_cli watch Example > quiet.watch 2>&1 &
  $ echo $! > watch.pid
  $ for i in $(seq 2 301); do dmbus_cli set Example.Counter.2 Step=$i; grep -qs Step quiet.watch && break; sleep 0.1; done
  $ printf '12abc\n' > twelve.txt
  $ cases() { while IFS= read -r args; do eval "set -- $args"; echo "$args"; dmbus_cli "$@"; echo "  [$?]"; done; }
  $ cases <<'EOF'
  > set Example.Counter.1 Value=-1
  > set Example.Counter.1 Step=4294967296
  > set Example.Counter.1 Value=' 1'
  > set Example.Counter.1 Name=ok Value=@twelve.txt
  > add Example.Counter k Step=1.5
  > call Example.Counter.1 increment by=ten
  > call Example.Counter.1 increment step=1
  > EOF
  set Example.Counter.1 Value=-1
  dmbus_cli: set Example.Counter.1: invalid value '-1' for Value: a whole number from 0 to 4294967295
    [2]
  set Example.Counter.1 Step=4294967296
  dmbus_cli: set Example.Counter.1: invalid value '4294967296' for Step: a whole number from 0 to 4294967295
    [2]
  set Example.Counter.1 Value=' 1'
  dmbus_cli: set Example.Counter.1: invalid value ' 1' for Value: a whole number from 0 to 4294967295
    [2]
  set Example.Counter.1 Name=ok Value=@twelve.txt
  dmbus_cli: set Example.Counter.1: invalid value '12abc' for Value: a whole number from 0 to 4294967295
    [2]
  add Example.Counter k Step=1.5
  dmbus_cli: add Example.Counter: invalid value '1.5' for Step: a whole number from 0 to 4294967295
    [2]
  call Example.Counter.1 increment by=ten
  dmbus_cli: call Example.Counter.1: invalid value 'ten' for by: a whole number from 0 to 4294967295
    [2]
  call Example.Counter.1 increment step=1
  dmbus_cli: call Example.Counter.1: increment has no argument step
    [2]

A change after them is the first the watch sees:

  $ dmbus_cli set Example.Counter.1 Value=1
  $ for i in $(seq 300); do grep -qs Counter.1 quiet.watch && break; sleep 0.1; done
  $ kill -INT $(cat watch.pid); wait $(cat watch.pid)
  $ grep -v Step quiet.watch
  changed Example.Counter.1.Value=1
  $ dmbus_cli get Example.Counter.k
  dmbus_cli: get Example.Counter.k: Not found
  [1]

Paths and names the bus does not have: the bus's error text, status 1:

  $ cases <<'EOF'
  > get Example.Counter.9
  > get Nothing.At.All
  > set Example.Counter.9 Value=1
  > set Example.Counter.1 Colour=red
  > set Example Description=new
  > add Example.Nothing k
  > add Example.Counter visits
  > del Example.Counter.9
  > del Example
  > call Example.Counter.1 reset
  > watch Example.Counter.9
  > list Example.Nothing
  > describe Example.Nothing
  > describe Example.Counter.1 reset
  > EOF
  get Example.Counter.9
  dmbus_cli: get Example.Counter.9: Not found
    [1]
  get Nothing.At.All
  dmbus_cli: get Nothing.At.All: Not found (Nothing)
    [1]
  set Example.Counter.9 Value=1
  dmbus_cli: set Example.Counter.9: Not found
    [1]
  set Example.Counter.1 Colour=red
  dmbus_cli: set Example.Counter.1: Not found (Colour)
    [1]
  set Example Description=new
  dmbus_cli: set Example: Read only (Description)
    [1]
  add Example.Nothing k
  dmbus_cli: add Example.Nothing: Not found
    [1]
  add Example.Counter visits
  dmbus_cli: add Example.Counter: Already exists
    [1]
  del Example.Counter.9
  dmbus_cli: del Example.Counter.9: Not found
    [1]
  del Example
  dmbus_cli: del Example: Object is not an instance
    [1]
  call Example.Counter.1 reset
  dmbus_cli: call Example.Counter.1: Not found (reset)
    [1]
  watch Example.Counter.9
  dmbus_cli: watch Example.Counter.9: Not found
    [1]
  list Example.Nothing
  dmbus_cli: list Example.Nothing: Not found
    [1]
  describe Example.Nothing
  dmbus_cli: describe Example.Nothing: Not found
    [1]
  describe Example.Counter.1 reset
  dmbus_cli: describe Example.Counter.1: no parameter or function reset that you may see
    [1]

Endpoints: -U, else DMBUS_SYS_BUS, else the socket DMBUS_SYSTEM, else
/var/run/dmbus_sys; one that cannot be reached is named with the reason:

  $ t -U 'dmbus://ipc:{/run/none}' get Example.Counter.1
  dmbus_cli: cannot reach dmbus://ipc:{/run/none}: No such file or directory
  [1]
  $ DMBUS_SYSTEM=/run/none t get Example.Counter.1
  dmbus_cli: cannot reach dmbus://ipc:{/run/none}: No such file or directory
  [1]
  $ DMBUS_SYS_BUS='dmbus://ipc:{/var/run/dmbus_sys}' DMBUS_SYSTEM=/run/none t get Example.Counter.1 | head -n 1
  Example.Counter.1
  $ DMBUS_SYS_BUS='dmbus://ipc:{/run/none}' t -U 'dmbus://ipc:{/var/run/dmbus_sys}' get Example.Counter.1 | head -n 1
  Example.Counter.1
  $ t -U 'dmbus://127.0.0.1:1' get Example
  dmbus_cli: get Example: no answer: the connection to dmbus://127.0.0.1:1 failed: Connection refused
  [1]

  $ stop example.pid
  $ stop sysbus.pid
