#!/bin/bash
# Runs a command in its own PID namespace with its own /proc: whatever it
# leaves running (a daemon, a child a failing test did not stop) is killed
# when it ends, or when this script is killed (a time-out), instead of
# living on and holding the test run's output.
set -euo pipefail
if [ "${GW_PID_NAMESPACE:-}" = 1 ]; then
  exec "$@"
fi
export GW_PID_NAMESPACE=1
# The command does not run as the namespace's first process, which ignores
# the signals it has no handler for and inherits every orphan: a shell
# stands there, reaps the orphans and passes the command's status on.
exec unshare --pid --fork --kill-child --mount-proc --propagation private \
  /bin/bash -c '"$@" <&0 & wait "$!"' pid_namespace "$@"
