A value an option cannot take: one line on standard error naming the option
and what it takes, status 2, nothing listened on and nothing written.

  $ mkdir www
  $ for args in "-l 127.0.0.1:99999" "-l 127.0.0.1:-1" "-l 127.0.0.1:http" "-l 999.1.1.1:80" "-l 127.0.0.1" \
  >             "-d /nonexistent" "-d www/missing" "-u /nonexistent" "-v 501" "-v x" "-p /x=127.0.0.1:0" \
  >             "-p x=127.0.0.1:80" "--max-connections 0" "--idle-timeout -1" "--max-head 10" "--max-body 1k" \
  >             "--login-delay 0" "--protect x" "--max-address-connections 0" "--address-wait-share 101" \
  >             "--rate-window 0" "--login-records 15"; do
  >   tvrhttpd $args > out 2> err; echo "$args: $? [$(cat out)] $(cat err)"
  > done
  -l 127.0.0.1:99999: 2 [] tvrhttpd: invalid value '127.0.0.1:99999' for -l: HOST:PORT, an address that resolves and a port from 0 to 65535
  -l 127.0.0.1:-1: 2 [] tvrhttpd: invalid value '127.0.0.1:-1' for -l: HOST:PORT, an address that resolves and a port from 0 to 65535
  -l 127.0.0.1:http: 2 [] tvrhttpd: invalid value '127.0.0.1:http' for -l: HOST:PORT, an address that resolves and a port from 0 to 65535
  -l 999.1.1.1:80: 2 [] tvrhttpd: invalid value '999.1.1.1:80' for -l: HOST:PORT, an address that resolves and a port from 0 to 65535
  -l 127.0.0.1: 2 [] tvrhttpd: invalid value '127.0.0.1' for -l: HOST:PORT, an address that resolves and a port from 0 to 65535
  -d /nonexistent: 2 [] tvrhttpd: invalid value '/nonexistent' for -d: an existing directory
  -d www/missing: 2 [] tvrhttpd: invalid value 'www/missing' for -d: an existing directory
  -u /nonexistent: 2 [] tvrhttpd: invalid value '/nonexistent' for -u: an existing directory
  -v 501: 2 [] tvrhttpd: invalid value '501' for -v: a trace level from 0 to 500
  -v x: 2 [] tvrhttpd: invalid value 'x' for -v: a trace level from 0 to 500
  -p /x=127.0.0.1:0: 2 [] tvrhttpd: invalid value '/x=127.0.0.1:0' for -p: PREFIX=HOST:PORT or PREFIX=ipc:PATH, the prefix starting with /
  -p x=127.0.0.1:80: 2 [] tvrhttpd: invalid value 'x=127.0.0.1:80' for -p: PREFIX=HOST:PORT or PREFIX=ipc:PATH, the prefix starting with /
  --max-connections 0: 2 [] tvrhttpd: invalid value '0' for --max-connections: a number of connections from 1 to 1000000
  --idle-timeout -1: 2 [] tvrhttpd: invalid value '-1' for --idle-timeout: milliseconds from 1 to 86400000
  --max-head 10: 2 [] tvrhttpd: invalid value '10' for --max-head: bytes from 256 to 16777216
  --max-body 1k: 2 [] tvrhttpd: invalid value '1k' for --max-body: bytes, a whole number from 1
  --login-delay 0: 2 [] tvrhttpd: invalid value '0' for --login-delay: milliseconds from 1 to 600000
  --protect x: 2 [] tvrhttpd: invalid value 'x' for --protect: a path prefix such as /private
  --max-address-connections 0: 2 [] tvrhttpd: invalid value '0' for --max-address-connections: a number of connections from 1 to 1000000
  --address-wait-share 101: 2 [] tvrhttpd: invalid value '101' for --address-wait-share: a percentage from 1 to 100
  --rate-window 0: 2 [] tvrhttpd: invalid value '0' for --rate-window: milliseconds from 1 to 86400000
  --login-records 15: 2 [] tvrhttpd: invalid value '15' for --login-records: a number of records from 16 to 1000000
  $ ls www

Port 0 on the listen address picks a free port:

  $ trap 'kill $(jobs -p) 2>/dev/null' EXIT
  $ rm -f out
  $ tvrhttpd -l 127.0.0.1:0 -d www > out 2>&1 &
  $ echo $! > pid
  $ for i in $(seq 300); do grep -qs listening out && break; sleep 0.1; done
  $ grep -o 'listening on 127.0.0.1:[0-9]*' out | grep -vc ':0$'
  1
  $ kill $(cat pid); wait $(cat pid)
