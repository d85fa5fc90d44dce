#!/bin/bash
# Runs a command in a private mount namespace with fresh tmpfs over /tmp and
# /run (/var/run), so that daemons under test use their fixed paths without
# touching the machine's own files, and tests can run in parallel. It runs
# in its own PID namespace too (scripts/pid_namespace.sh): nothing it starts
# outlives it.
#
# GW_ISOLATED_DIRS (colon-separated) names further directories that the
# command gets empty and writable inside the namespace, such as an
# installation path (/usr/lib/acctsvc): an existing one is covered by a
# tmpfs, a missing one appears through an overlay over its parent.
#
# A checkout or build tree that itself lives under /tmp or /run would vanish
# under the fresh mounts: each is opened before and bound back at its own
# path inside the namespace.
set -euo pipefail
if [ "${GW_ISOLATED:-}" = 1 ]; then
  exec "$@"
fi
export GW_ISOLATED=1
pid_namespace=$(realpath -e -- "$(dirname "$0")/pid_namespace.sh")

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
  if [ -n "${GW_ISOLATED_DIRS:-}" ]; then
    mkdir -p /run/gw-overlay
    mount -t tmpfs -o mode=0700 tmpfs /run/gw-overlay
    IFS=: read -ra dirs <<<"$GW_ISOLATED_DIRS"
    k=0
    for d in "${dirs[@]}"; do
      if [ -d "$d" ]; then
        mount -t tmpfs -o mode=0755 tmpfs "$d"
        continue
      fi
      parent=$(dirname "$d")
      while [ ! -d "$parent" ]; do parent=$(dirname "$parent"); done
      k=$((k + 1))
      mkdir -p /run/gw-overlay/$k/upper /run/gw-overlay/$k/work
      mount -t overlay overlay \
        -o "lowerdir=$parent,upperdir=/run/gw-overlay/$k/upper,workdir=/run/gw-overlay/$k/work" "$parent"
      mkdir -p "$d"
    done
  fi
  shift "$n"
  exec "$@"' isolated ${#keep[@]} ${keep[@]+"${keep[@]}"} "$pid_namespace" "$@"
