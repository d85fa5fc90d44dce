#!/bin/bash
# The footprint on the gateway's ARM: each program's and library's size
# stripped, as a device image holds it, and each daemon's resident memory
# when idle (started on its own, served, doing nothing), as a Markdown
# table. Reads the ARM build of scripts/test_arm.sh and runs the daemons
# there under emulation, in a private mount namespace (as root).
#
# Resident memory under qemu-arm is the guest's own: the pages of the
# emulated program's 4 GiB address space (its code, libraries, heap and
# stack), without the emulator's pages.
#   bench/footprint.sh [BUILD_DIR]      BUILD_DIR: build/armhf
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build/armhf}" && pwd)
if [ "${GW_ISOLATED:-}" != 1 ]; then
  exec env GW_BUILD_DIR="$build" "$src/scripts/isolated.sh" "$0" "$build"
fi
bin=$build/bin lib=$build/lib
strip=arm-linux-gnueabihf-strip
work=$(mktemp -d /tmp/footprint.XXXXXX)
pids=()
cleanup() {
  for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

kib() { echo $((($1 + 512) / 1024)); }
stripped() {  # file
  "$strip" -o "$work/stripped" "$1"
  kib "$(stat -c %s "$work/stripped")"
}
# The guest's resident pages: mappings below 4 GiB (qemu-arm places the
# guest there on a 64-bit machine; checked by finding the program's file).
guest_rss() {  # pid file
  awk -v file="$2" '
    /^[0-9a-f]+-[0-9a-f]+ / {
      split($1, r, "-")
      low = length(r[2]) < 9 || (length(r[2]) == 9 && r[2] == "100000000")
      if (low && $6 == file) seen = 1
      next
    }
    low && $1 == "Rss:" { kb += $2 }
    END { if (!seen) exit 1; print kb }' "/proc/$1/smaps"
}
wait_for() {  # command...
  for _ in $(seq 600); do "$@" > /dev/null 2>&1 && return 0; sleep 0.1; done
  echo "footprint: gave up waiting for: $*" >&2
  return 1
}

export DMBUS_SYSTEM=$work/sys.sock
declare -A idle
"$bin/dmbus_sysbus" -f > "$work/sysbus.log" 2>&1 &
pids+=($!)
router=$!
wait_for test -S "$DMBUS_SYSTEM"
"$bin/dmbus_plugin" -f -n example -c "$src/examples/example.odl" > "$work/plugin.log" 2>&1 &
pids+=($!)
plugin=$!
wait_for "$bin/dmbus_dump" -S -U "dmbus://ipc:{$DMBUS_SYSTEM}/Example"
mkdir "$work/www"
"$bin/tvrhttpd" -l 127.0.0.1:0 -d "$work/www" > "$work/httpd.log" 2>&1 &
pids+=($!)
httpd=$!
wait_for grep -q listening "$work/httpd.log"
idle[dmbus_sysbus]=$(guest_rss "$router" "$bin/dmbus_sysbus")
idle[dmbus_plugin]=$(guest_rss "$plugin" "$bin/dmbus_plugin")
idle[tvrhttpd]=$(guest_rss "$httpd" "$bin/tvrhttpd")

echo "| File | Stripped (KiB) | Resident when idle (KiB) |"
echo "|---|---:|---:|"
for p in dmbus_sysbus dmbus_plugin dmbus_client dmbus_bridge dmbus_dump dmbus_json dmbus_cli dmbus_objdump tvrhttpd; do
  [ -x "$bin/$p" ] || continue
  echo "| \`$p\` | $(stripped "$bin/$p") | ${idle[$p]:-} |"
done
# The installed libraries and plug-ins (the tests' own plug-ins left out).
for l in "$lib"/lib*.so "$lib"/acctsvc.so "$lib"/acctsvc_call.so; do
  case $(basename "$l") in libodl_*) continue ;; esac
  [ -f "$l" ] || continue
  echo "| \`$(basename "$l")\` | $(stripped "$(readlink -f "$l")") | |"
done
echo
echo "Idle: the router alone; the plug-in host serving examples/example.odl; tvrhttpd serving an empty directory."
