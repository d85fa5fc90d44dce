#!/bin/bash
# Builds everything for the gateway's 32-bit ARM (Debian's armhf cross
# compiler, cmake/armhf.cmake; release, no debug information, warnings as
# errors) and runs every test under emulation: qemu-arm, registered with
# binfmt_misc, runs the ARM programs as they are, and the tests start them
# as on the gateway. Run as root (the packages, the registration and the
# tests' private mount namespaces need it).
#
# One line per step; what the package manager, the build and the tests
# print goes to a log whose path is shown when a step fails, with the
# failing tests' names. Tests that meet a known difference of the emulator
# skip themselves and say which; they are listed at the end.
#   BUILD_DIR  build tree of the ARM tests (build/armhf)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build/armhf}
mkdir -p "$BUILD"
LOG=$(cd "$BUILD" && pwd)/test.log
: >"$LOG"

STEPS_NAME=test_arm
. scripts/steps.sh

# qemu-arm for every ARM program, with the flags F (the emulator is opened
# now, so that it is found from any mount namespace) and P (the program
# keeps its argv[0], as on the gateway). An entry without P is replaced.
register_emulator() {
  local dir=/proc/sys/fs/binfmt_misc entry=/proc/sys/fs/binfmt_misc/qemu-arm
  [ -e "$dir/register" ] || mount -t binfmt_misc binfmt_misc "$dir"
  if [ -e "$entry" ]; then
    if grep -q '^flags: .*P' "$entry" && grep -q '^enabled' "$entry"; then
      return 0
    fi
    echo "replacing the registration of qemu-arm, which keeps no argv[0]"
    echo -1 >"$entry"
  fi
  printf '%s' ':qemu-arm:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-arm:FP' \
    >"$dir/register"
}

step "checking the Debian packages of the ARM build (scripts/deps_arm.sh)" scripts/deps_arm.sh
step "registering qemu-arm for ARM programs (binfmt_misc)" register_emulator
# -O2, as Debian builds its packages: GCC 12's -O3 warns falsely about
# std::string copies it inlined (-Wrestrict, -Warray-bounds), which fails a
# build with warnings as errors.
step "configuring $BUILD (armhf, release)" \
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DGW_MTD_SIM=ON -DGW_BUILD_TESTS=ON -DGW_WERROR=ON
step "building in $BUILD" cmake --build "$BUILD"

jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4
echo "-- running every test under emulation (CTest, $jobs at a time)"
if ! (cd "$BUILD" && ctest --output-on-failure -j"$jobs" --timeout 300) >>"$LOG" 2>&1; then
  failed=$BUILD/Testing/Temporary/LastTestsFailed.log
  if [ -s "$failed" ]; then
    echo "test_arm: these tests failed (their output is in the log):" >&2
    cut -d: -f2- "$failed" | sed 's/^/   /' >&2
  fi
  fail "running the tests"
fi
grep -E '^[0-9]+% tests passed' "$LOG" | tail -n 1 | sed 's/^/   /'
# Each skipped test with the reason it gave.
skipped=$(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*Skipped.*/\1/p' "$LOG" | sort -u)
if [ -n "$skipped" ]; then
  echo "-- skipped under emulation:"
  for t in $skipped; do
    # GoogleTest prints the reason on the line after "Skipped".
    why=$(awk -v run="[ RUN      ] ${t#*.}" '
            $0 == run { inside = 1; next }
            inside && /: Skipped$/ { getline; print; exit }
            inside && /^\[ *(SKIPPED|OK|FAILED) *\]/ { exit }' \
          "$BUILD"/Testing/Temporary/LastTest.log 2>/dev/null)
    echo "   $t: ${why:-see the log}"
  done
fi
echo "-- done"
