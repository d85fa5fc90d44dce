#!/bin/bash
# Builds every libFuzzer target with clang (only the targets and what they
# link) and runs each briefly on its seed corpus, so that a fuzz target that
# no longer builds, or a seed that crashes, fails CI. The targets are found
# by the build (fuzz_targets.txt), so a new one needs no change here.
# Compiler warnings are errors here as in the test build (GW_WERROR).
#   FUZZ_BUILD_DIR  build tree (build/fuzz)
#   FUZZ_SECONDS    fuzzing time per target after its seeds (5)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD_DIR:-build/fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-5}

# -O1 with line tables only: a quicker build than the documented one, and
# reports still name the source lines.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -G Ninja -DGW_BUILD_FUZZ=ON -DGW_MTD_SIM=ON \
  -DGW_WERROR=ON -DGW_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="-O1 -gline-tables-only" \
  -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" >/dev/null
cmake --build "$BUILD" --target fuzz_targets

manifest=$BUILD/fuzz_targets.txt
[ -s "$manifest" ] || { echo "fuzz_smoke: no fuzz targets in $manifest" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
while IFS=$'\t' read -r name binary corpus options; do
  out=$work/$name
  mkdir -p "$out/new"
  seeds=()
  if [ -n "$corpus" ]; then
    seeds=("$corpus")
  else
    echo "fuzz_smoke: $name has no seed corpus" >&2
  fi
  # shellcheck disable=SC2086  # options are separate words
  if "$binary" -timeout=10 -max_total_time="$SECONDS_EACH" -print_final_stats=0 \
      -artifact_prefix="$out/" $options "$out/new" "${seeds[@]}" >"$out/log" 2>&1; then
    echo "fuzz_smoke: $name ok: $(grep -o 'Done [0-9]* runs' "$out/log" | tail -n 1)"
  else
    echo "fuzz_smoke: $name FAILED; last lines of its log:" >&2
    tail -n 40 "$out/log" >&2
    for artifact in "$out"/crash-* "$out"/timeout-* "$out"/oom-* "$out"/leak-*; do
      [ -e "$artifact" ] && echo "input: $(od -An -c "$artifact" | head -n 8)" >&2
    done
    failed+=("$name")
  fi
done <"$manifest"

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz_smoke: failed: ${failed[*]}" >&2
  exit 1
fi
