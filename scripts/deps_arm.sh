#!/bin/bash
# Installs what the 32-bit ARM cross build and its tests under emulation
# need, beside the native packages (scripts/deps.sh), which stay as they
# are. Idempotent and quiet when everything is already there.
#
# Not installed for armhf: libhighwayhash-dev (its headers are the same for
# every architecture and the native package has them; the armhf one would
# replace it) and libevent-dev (only the benchmarks use it, and they are
# not built for ARM; the armhf one would replace the native one too).
set -euo pipefail
NATIVE=(crossbuild-essential-armhf qemu-user)
ARMHF=(
  libc6 libstdc++6 libgcc-s1
  libyajl-dev libmsgpack-dev libssl-dev libdbus-1-dev zlib1g-dev libubootenv-dev
  libgtest-dev libgmock-dev
)
missing=()
for p in "${NATIVE[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
for p in "${ARMHF[@]}"; do
  dpkg-query -W -f='${Status}' "$p:armhf" 2>/dev/null | grep -q 'ok installed' || missing+=("$p:armhf")
done
[ ${#missing[@]} -gt 0 ] || exit 0

# Another apt may hold the lock: wait for it rather than fail.
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600)
echo "installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
apt-get "${apt_opts[@]}" update -qq
# A package that would take a native one's place is refused rather than
# installed (apt would otherwise remove the native package to make room).
out=$(apt-get "${apt_opts[@]}" install -s --no-install-recommends "${missing[@]}")
if grep -E '^Remv ' <<<"$out" >&2; then
  echo "deps_arm: installing these would remove the packages above; nothing was installed" >&2
  exit 1
fi
apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
