#!/bin/bash
# Installs the Debian packages that building, testing and the demo need.
# Idempotent and quiet when everything is already there.
#
# While another package manager holds its locks (the demo installing, or an
# unattended upgrade on a freshly booted machine), it says so on standard
# error and waits, for GW_DEPS_LOCK_WAIT seconds at most (900).
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3-cram
  libyajl-dev libmsgpack-dev libssl-dev libdbus-1-dev dbus-daemon dbus-bin libglib2.0-bin
  libhighwayhash-dev
  zlib1g-dev libubootenv-dev libubootenv-tool u-boot-tools mtd-utils
  libevent-dev curl util-linux
  libjansson-dev jq python3 time
  libhttp-parser-dev
  python3-dbus python3-gi systemd libxml2-utils
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)
limit=${GW_DEPS_LOCK_WAIT:-900}
deadline=$((SECONDS + limit))

# "LOCK PID NAME" for each lock another process holds, from the kernel's
# table of file locks (dpkg and apt take POSIX locks).
lock_holders() {
  local f dev
  for f in "${LOCKS[@]}"; do
    [ -e "$f" ] || continue
    dev=$(printf '%02x:%02x:%s' "$(stat -c %Hd "$f")" "$(stat -c %Ld "$f")" "$(stat -c %i "$f")")
    awk -v dev="$dev" -v f="$f" '$2 != "->" && $6 == dev { print f, $5 }' /proc/locks
  done | while read -r f pid; do
    echo "$f $pid $(cat "/proc/$pid/comm" 2>/dev/null || echo '?')"
  done
}

wait_for_locks() {
  local holders said=
  while holders=$(lock_holders) && [ -n "$holders" ]; do
    if [ $SECONDS -ge $deadline ]; then
      echo "deps: error: the package manager is still busy after ${limit} s ($(head -n 1 <<<"$holders")); run $0 again once it is done" >&2
      return 1
    fi
    if [ -z "$said" ]; then
      read -r f pid name <<<"$holders"
      echo "deps: waiting for another package manager ($name, pid $pid, holds $f) to finish, at most ${limit} s" >&2
      said=1
    fi
    sleep 2
  done
}

# apt: retried while a lock taken after the wait made it fail.
apt() {
  while :; do
    wait_for_locks
    "$@" && return 0
    [ -n "$(lock_holders)" ] || return 1
  done
}

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt apt-get update -qq
apt apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
