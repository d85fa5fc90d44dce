#!/bin/bash
# Runs a command in a network namespace of its own, loopback up, where the
# whole of 127/8 and of the IPv6 prefix fd00:52::/32 are local: a login
# test's clients then come from as many addresses (IPv4 addresses and IPv6
# /64s) as it needs, none of them the machine's.
set -euo pipefail
if [ "${GW_NETNS:-}" = 1 ]; then
  exec "$@"
fi
export GW_NETNS=1
exec unshare -n /bin/bash -c '
  set -e
  ip link set lo up
  ip -6 route add local fd00:52::/32 dev lo
  # Any address of the prefix may be bound, not only those on an interface.
  echo 1 >/proc/sys/net/ipv6/ip_nonlocal_bind
  exec "$@"' netns "$@"
