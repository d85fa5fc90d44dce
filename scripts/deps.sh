#!/bin/bash
# Installs the Debian packages that building, testing and the demo need.
# Idempotent and quiet when everything is already there.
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
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
