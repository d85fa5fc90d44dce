# Sourced by the transcripts: the programs as an install puts them (the
# build installed into ./prefix, its bin/ first in PATH), the router on its
# default socket (the test's /run is its own), hosts started by start_host,
# and the tool run as root and as the user nobody.
unset DMBUS_SYSTEM DMBUS_SYS_BUS
cmake --install "$GW_BUILD_DIR" --prefix "$PWD/prefix" > install.log 2>&1 || cat install.log
P=$PWD/prefix
export PATH=$P/bin:$PATH
trap 'kill $(jobs -p) 2>/dev/null' EXIT
dmbus_sysbus -f > sysbus.log 2>&1 &
echo $! > sysbus.pid
for i in $(seq 300); do [ -S /var/run/dmbus_sys ] && break; sleep 0.1; done

# start_host NAME DEFINITION OBJECT: a plug-in host, waited for until the
# bus serves OBJECT.
start_host() {
  dmbus_plugin -f -n "$1" -c "$2" > "$1.log" 2>&1 &
  echo $! > "$1.pid"
  for i in $(seq 300); do dmbus_cli get "$3" > /dev/null 2>&1 && break; sleep 0.1; done
}

# stop PIDFILE: SIGTERM, then the process's own status.
stop() {
  kill "$(cat "$1")"
  wait "$(cat "$1")"
}

# The install where nobody may run it (the test's directory is not
# nobody's to enter).
mkdir -m 0755 /tmp/plain
cp -a "$P" /tmp/plain/
chmod -R a+rX /tmp/plain
# A script rather than a function: started in the background, its pid
# ($!) is the tool's own.
printf '%s\n' '#!/bin/sh' \
  'exec setpriv --reuid=nobody --regid=nogroup --clear-groups /tmp/plain/prefix/bin/dmbus_cli "$@"' \
  > /tmp/plain/as_nobody
chmod 0755 /tmp/plain/as_nobody
as_nobody() {
  /tmp/plain/as_nobody "$@"
}

# both ARGS...: the command as nobody, then as root, each with its status.
both() {
  echo "nobody:"; as_nobody "$@"; echo "[$?]"
  echo "root:"; dmbus_cli "$@"; echo "[$?]"
}
