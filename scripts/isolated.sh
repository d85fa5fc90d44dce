#!/bin/bash
# Runs a command in a private mount namespace with fresh tmpfs over /tmp and
# /run (/var/run), so that daemons under test use their fixed paths without
# touching the machine's own files, and tests can run in parallel.
set -euo pipefail
if [ "${GW_ISOLATED:-}" = 1 ]; then
  exec "$@"
fi
export GW_ISOLATED=1
exec unshare -m --propagation private /bin/bash -c '
  set -e
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p /run/lock
  exec "$@"' isolated "$@"
