Bad input: one line on standard error naming the program, the thing and the
reason; status 2 for a usage error (nothing is sent), 1 for an error answer.

  $ . "$TESTDIR/bus.sh"
  $ start_host example "$GW_SOURCE_DIR/examples/example.odl" Example
  $ t() { dmbus_cli "$@"; echo "[$?]"; }

The help, on standard output with status 0:

  $ t -h
  Usage: dmbus_cli [OPTIONS] COMMAND OPERANDS...
  Every operation of the data-model bus from a shell.
  
  Options:
     -h, --help          Print this help
     -j, --json          JSON output
     -U, --URI=URI       The endpoint: dmbus://ipc:{SOCKET} or dmbus://HOST:PORT
                         (default: $DMBUS_SYS_BUS, else the socket $DMBUS_SYSTEM
                         or /var/run/dmbus_sys)
  
  Commands (paths as the tools print them, Example.Counter.1; an instance
  by index or by key):
     get PATH                           the object and everything below it
     set PATH NAME=VALUE...             change parameters
     add TEMPLATE [KEY] [NAME=VALUE...] add an instance, print its path
     del PATH                           delete an instance
     call PATH FUNCTION [ARG=VALUE...]  call a function, print its result
     find PATTERN                       the objects whose path matches
     watch PATH                         print changes until stopped
     setting NAME KEY=VALUE...          send host NAME settings (TraceLevel=N)
  [0]

The command line:

  $ t
  dmbus_cli: no command given (get, set, add, del, call, find, watch or setting)
  [2]
  $ t frobnicate Example
  dmbus_cli: unknown command 'frobnicate' (get, set, add, del, call, find, watch or setting)
  [2]
  $ t -x get Example
  dmbus_cli: unknown option -x
  [2]
  $ t --depth=1 get Example
  dmbus_cli: unknown option --depth=1
  [2]
  $ t get Example -U
  dmbus_cli: get: one operand too many: '-U' (usage: get PATH)
  [2]
  $ t -U
  dmbus_cli: option -U needs a value
  [2]
  $ t -U 'dmbus://ipc:{/run/x}/Example' get Example
  dmbus_cli: invalid value 'dmbus://ipc:{/run/x}/Example' for -U: dmbus://ipc:{SOCKET} or dmbus://HOST:PORT (the path is an operand)
  [2]
  $ t -U 'http://host:80' get Example
  dmbus_cli: invalid value 'http://host:80' for -U: dmbus://ipc:{SOCKET} or dmbus://HOST:PORT (the path is an operand)
  [2]
  $ t get
  dmbus_cli: get: missing operand (usage: get PATH)
  [2]
  $ t del a b
  dmbus_cli: del: one operand too many: 'b' (usage: del PATH)
  [2]
  $ t set Example.Counter.1
  dmbus_cli: set: missing NAME=VALUE (usage: set PATH NAME=VALUE...)
  [2]
  $ t set Example.Counter.1 Value
  dmbus_cli: set: 'Value' is no NAME=VALUE (usage: set PATH NAME=VALUE...)
  [2]
  $ t set Example.Counter.1 =5
  dmbus_cli: set: '=5' has no NAME (usage: set PATH NAME=VALUE...)
  [2]
  $ t add Example.Counter key other
  dmbus_cli: add: 'other' is no NAME=VALUE (usage: add TEMPLATE [KEY] [NAME=VALUE...])
  [2]
  $ t call Example.Counter.1
  dmbus_cli: call: missing operand (usage: call PATH FUNCTION [ARG=VALUE...])
  [2]
  $ t setting example
  dmbus_cli: setting: missing NAME=VALUE (usage: setting NAME KEY=VALUE...)
  [2]

Values the parameter's or argument's type cannot take, looked up on the bus:

  $ t set Example.Counter.1 Value=-1
  dmbus_cli: invalid value '-1' for Value: a whole number from 0 to 4294967295
  [2]
  $ t set Example.Counter.1 Step=4294967296
  dmbus_cli: invalid value '4294967296' for Step: a whole number from 0 to 4294967295
  [2]
  $ t set Example.Counter.1 Value=' 1'
  dmbus_cli: invalid value ' 1' for Value: a whole number from 0 to 4294967295
  [2]
  $ t add Example.Counter k Step=1.5
  dmbus_cli: invalid value '1.5' for Step: a whole number from 0 to 4294967295
  [2]
  $ t call Example.Counter.1 increment by=ten
  dmbus_cli: invalid value 'ten' for by: a whole number from 0 to 4294967295
  [2]
  $ t call Example.Counter.1 increment step=1
  dmbus_cli: call Example.Counter.1: increment has no argument step
  [2]

Nothing was changed by them:

  $ dmbus_cli get Example.Counter.1
  Example.Counter.1
  Example.Counter.1.Name=visits
  Example.Counter.1.Value=0
  Example.Counter.1.Step=1
  $ dmbus_cli get Example.Counter.k
  dmbus_cli: get Example.Counter.k: Not found
  [1]

Paths and names the bus does not have: the bus's error text, status 1:

  $ t get Example.Counter.9
  dmbus_cli: get Example.Counter.9: Not found
  [1]
  $ t get Nothing.At.All
  dmbus_cli: get Nothing.At.All: Not found (Nothing)
  [1]
  $ t set Example.Counter.9 Value=1
  dmbus_cli: set Example.Counter.9: Not found
  [1]
  $ t set Example.Counter.1 Colour=red
  dmbus_cli: set Example.Counter.1: Not found (Colour)
  [1]
  $ t set Example Description=new
  dmbus_cli: set Example: Read only (Description)
  [1]
  $ t add Example.Nothing k
  dmbus_cli: add Example.Nothing: Not found
  [1]
  $ t add Example.Counter visits
  dmbus_cli: add Example.Counter: Already exists
  [1]
  $ t del Example.Counter.9
  dmbus_cli: del Example.Counter.9: Not found
  [1]
  $ t del Example
  dmbus_cli: del Example: Object is not an instance
  [1]
  $ t call Example.Counter.1 reset
  dmbus_cli: call Example.Counter.1: Not found (reset)
  [1]
  $ t watch Example.Counter.9
  dmbus_cli: watch Example.Counter.9: Not found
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
