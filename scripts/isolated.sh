#!/bin/bash
# Runs a command in a private mount namespace with fresh tmpfs over /tmp and
# /run (/var/run), so that daemons under test use their fixed paths without
# touching the machine's own files, and tests can run in parallel.
#
# A checkout or build tree that itself lives under /tmp or /run would vanish
# under the fresh mounts: each is opened before and bound back at its own
# path inside the namespace.
set -euo pipefail
if [ "${GW_ISOLATED:-}" = 1 ]; then
  exec "$@"
fi
export GW_ISOLATED=1

# Outer trees first (sorted), so that an inner one is bound with its outer.
keep=()
mapfile -t real < <(realpath -e -- "$(dirname "$0")/.." ${GW_BUILD_DIR:+"$GW_BUILD_DIR"} \
                      ${GW_SOURCE_DIR:+"$GW_SOURCE_DIR"} . 2>/dev/null | LC_ALL=C sort -u)
for d in ${real[@]+"${real[@]}"}; do
  case "$d/" in /tmp/*|/run/*) ;; *) continue ;; esac
  inner=0
  for p in ${keep[@]+"${keep[@]}"}; do
    case "$d/" in "$p"/*) inner=1 ;; esac
  done
  [ "$inner" = 1 ] || keep+=("$d")
done

# The trees are opened inside the namespace (a mount of another namespace
# cannot be bound) and bound through their descriptors, without resolving
# the path again (that would find the fresh mount's empty directory).
exec unshare -m --propagation private /bin/bash -c '
  set -e
  n=$1; shift
  fds=()
  for ((i = 1; i <= n; i++)); do
    exec {fd}<"${!i}"
    fds+=("$fd")
  done
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p /run/lock
  for ((i = 0; i < n; i++)); do
    dir=${@:i+1:1}
    mkdir -p "$dir"
    mount --no-canonicalize --bind "/proc/self/fd/${fds[i]}" "$dir"
    exec {fds[i]}<&-
  done
  shift "$n"
  exec "$@"' isolated ${#keep[@]} ${keep[@]+"${keep[@]}"} "$@"
