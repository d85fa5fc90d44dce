The plug-in host's help text, on standard output, and exit status -1:

  $ dmbus_plugin -h
  
  Usage: dmbus_plugin [OPTIONS] 
  Start a DMBUS plugin
  
  Mandatory arguments to long options are mandatory for short options too.
  
  OPTIONS
     -h, --help                     Print this help
     -v, --verbose[=level]          Increase the debug output level
     -f, --foreground               Keep in foreground
     -o, --output=stdout|syslog     Trace output destination
     -I  --ipc=name                 IPC listen socket name
     -A  --tcp_address=address      TCP listen socket address
     -P  --tcp_port=port            TCP listen socket port
     -n  --name=name                Connection name, used in debugging information
     -N  --namespace=name           Namespace
     -c  --config=file              File containing data model definition
     -p  --priority=PRIOR           Set the nice value
     -a  --args                     Start of arguments that has to be passed to the plugin
  
  [255]
  $ dmbus_plugin -h > help.txt; echo $?
  255

Option errors: getopt's complaint on standard error, the same help, exit
status -1; no trace is opened (the -f -v rows would print it) and no pid
file is written. -F is declared but has no effect of its own; the long
option is spelled "forground" here.

  $ for args in "-x" "-o" "--verbose" "--forground" "--foreground x" "-F x" "-f -v -v -v -v -x" "-f -v -v -v -v -F x" "-I" "-c"; do
  >   dmbus_plugin $args > out 2> err; status=$?
  >   cmp -s out help.txt && same=help || same=DIFFERENT
  >   echo "$args: $status $same [$(cat err)]"
  > done
  -x: 255 help [dmbus_plugin: invalid option -- 'x']
  -o: 255 help [dmbus_plugin: option requires an argument -- 'o']
  --verbose: 255 help [dmbus_plugin: option '--verbose' requires an argument]
  --forground: 255 help [dmbus_plugin: option '--forground' requires an argument]
  --foreground x: 255 help [dmbus_plugin: unrecognized option '--foreground']
  -F x: 255 help []
  -f -v -v -v -v -x: 255 help [dmbus_plugin: invalid option -- 'x']
  -f -v -v -v -v -F x: 255 help []
  -I: 255 help [dmbus_plugin: option requires an argument -- 'I']
  -c: 255 help [dmbus_plugin: option requires an argument -- 'c']
  $ ls /var/run/ | grep -c '\.pid$'
  0
  [1]
