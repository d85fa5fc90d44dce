#!/bin/bash
# JSON benchmarks in a Release tree:
#  - libdmbus_jsonvp against jansson: parse and write of a 20 MB document,
#    and parse of a document made of one 16 MiB string, from memory and
#    (jsonvp) from a stream (Google Benchmark, all in one run; the target
#    for the long string is within 2x of jansson);
#  - dmbus_json against an equivalent jq flattening on a 200 MB object dump:
#    wall time, throughput and peak RSS from /usr/bin/time -v;
#  - dmbus_json against jq on dumps holding one long string value (LONG_MIB,
#    8 16 32 64 256 MiB), ROUNDS (5) interleaved rounds, medians; the target
#    at 64 MiB is at most 2x jq's time, memory at most about 2x the value;
#  - the stream parser's peak memory per byte of one long string (plain and
#    with escapes), target at most about 2.
# DUMP_MB changes the dump size; the dumps are kept in the build tree.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${GW_BENCH_BUILD:-$src/build-bench-json}
dump_mb=${DUMP_MB:-200}

for tool in jq python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "run_json.sh: $tool is missing (scripts/deps.sh)" >&2; exit 1; }
done

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON \
    -DGW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target dmbus_jsonvp dmbus_json json_bench jsonvp_hold >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== libdmbus_jsonvp against jansson, 20 MB document and one 16 MiB string"
"$build/bin/json_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null
python3 - "$work/bench.json" <<'PY'
import json, sys
rows = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
def rate(name):
    return rows[f"BM_{name}/real_time_median"]["bytes_per_second"] / 1e6
for what in ("Parse", "Write"):
    ours, theirs = rate("Jsonvp" + what), rate("Jansson" + what)
    other = "json_loadb" if what == "Parse" else "json_dumpb"
    print(f"{what.lower():5}: jsonvp {ours:7.1f} MB/s, jansson {other} {theirs:7.1f} MB/s, "
          f"ratio {ours / theirs:.2f}x (median of 3)")
def ms(name):
    return rows[f"BM_{name}/real_time_median"]["real_time"]
jansson = ms("JanssonParseLongString")
for label, name in (("string", "JsonvpParseLongString"), ("stream", "JsonvpStreamLongString")):
    ours = ms(name)
    print(f"16 MiB string, {label:6}: jsonvp {ours:8.1f} ms, jansson {jansson:8.1f} ms, "
          f"{ours / jansson:.2f}x jansson's time (target at most 2x)")
PY

echo "== dmbus_json against jq, ${dump_mb} MB object dump"
data="$build/bench-data"
mkdir -p "$data"
dump="$data/object_dump_${dump_mb}MB.json"
[ -s "$dump" ] || python3 "$src/bench/gen_object_dump.py" $((dump_mb * 1000000)) >"$dump"
small="$data/object_dump_2MB.json"
[ -s "$small" ] || python3 "$src/bench/gen_object_dump.py" 2000000 >"$small"

# The same flattening in jq: object lines, then parameter lines, children
# and instances depth first in document order; strings raw, other values
# as JSON text (the dump holds no fractions, whose form differs).
cat >"$work/flat.jq" <<'JQ'
def flat($p):
  (.objectInfo.key) as $k | ($p + [$k]) as $q
  | ($q | join(".")),
    (.parameters[]? | ($q + [.name] | join(".")) + "="
       + (.value | if type == "string" then . else tojson end)),
    ((.children[]?, .instances[]?) | flat($q));
if type == "array" then .[] else . end | flat([])
JQ

# Both must print the same lines before their times mean anything.
"$build/bin/dmbus_json" "$small" >"$work/ours.txt"
jq -r -f "$work/flat.jq" "$small" >"$work/jq.txt"
if ! cmp -s "$work/ours.txt" "$work/jq.txt"; then
    echo "run_json.sh: dmbus_json and jq disagree on $small" >&2
    exit 1
fi
echo "same output on the 2 MB dump ($(wc -l <"$work/ours.txt") lines)"

# Prints "<seconds> <max RSS KiB>" of one run, its output thrown away.
measure() {
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
    awk -F': ' '
        /Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0
                                   for (i = 1; i <= n; i++) s = s * 60 + t[i] }
        /Maximum resident set size/ { rss = $2 }
        END { printf "%.3f %d\n", s, rss }' "$work/time.txt"
}

bytes=$(stat -c %s "$dump")
cat "$dump" >/dev/null # page cache warm for both
read -r ours_s ours_kb < <(measure "$build/bin/dmbus_json" "$dump")
read -r small_s small_kb < <(measure "$build/bin/dmbus_json" "$small")
read -r jq_s jq_kb < <(measure jq -r -f "$work/flat.jq" "$dump")
python3 - "$bytes" "$ours_s" "$ours_kb" "$jq_s" "$jq_kb" "$small_kb" <<'PY'
import sys
size, ours_s, ours_kb, jq_s, jq_kb, small_kb = sys.argv[1:]
size = int(size); ours_s = max(float(ours_s), 0.001); jq_s = max(float(jq_s), 0.001)
mb = size / 1e6
print(f"dmbus_json: {ours_s:7.2f} s, {mb / ours_s:7.1f} MB/s, max RSS {int(ours_kb) / 1024:7.1f} MiB "
      f"(2 MB dump: {int(small_kb) / 1024:.1f} MiB)")
print(f"jq:         {jq_s:7.2f} s, {mb / jq_s:7.1f} MB/s, max RSS {int(jq_kb) / 1024:7.1f} MiB")
print(f"dmbus_json is {jq_s / ours_s:.1f}x faster than jq on {mb:.0f} MB")
PY

echo "== dmbus_json against jq, one long string value (median of ${ROUNDS:-5} interleaved rounds)"
rounds=${ROUNDS:-5}
# A dump of one object with one parameter whose value is the long string.
long_dump() {
    python3 - "$1" <<'PY'
import sys
n = int(sys.argv[1]) << 20
unit = b"abcdefghijklmnopqrstuvwxyz0123456789"
value = (unit * (n // len(unit) + 1))[:n]
out = sys.stdout.buffer
out.write(b'{"objectInfo":{"key":"D"},"parameters":[{"name":"V","value":"')
out.write(value)
out.write(b'"}]}\n')
PY
}
for mib in ${LONG_MIB:-8 16 32 64 256}; do
    file="$data/long_${mib}MiB.json"
    [ -s "$file" ] || long_dump "$mib" >"$file"
    if [ -z "${checked:-}" ]; then  # the same lines, on the first size
        "$build/bin/dmbus_json" "$file" >"$work/ours.txt"
        jq -r -f "$work/flat.jq" "$file" >"$work/jq.txt"
        cmp -s "$work/ours.txt" "$work/jq.txt" || { echo "run_json.sh: dmbus_json and jq disagree on $file" >&2; exit 1; }
        checked=1
    fi
    cat "$file" >/dev/null
    : >"$work/rounds.txt"
    for _ in $(seq "$rounds"); do
        echo "ours $(measure "$build/bin/dmbus_json" "$file")" >>"$work/rounds.txt"
        echo "jq $(measure jq -r -f "$work/flat.jq" "$file")" >>"$work/rounds.txt"
    done
    python3 - "$mib" "$work/rounds.txt" <<'PY'
import statistics, sys
mib = int(sys.argv[1])
runs = {"ours": [], "jq": []}
for line in open(sys.argv[2]):
    who, s, kb = line.split()
    runs[who].append((float(s), int(kb)))
def med(who, i):
    return statistics.median(r[i] for r in runs[who])
ours_s, jq_s = med("ours", 0), med("jq", 0)
ours_m, jq_m = med("ours", 1) / 1024, med("jq", 1) / 1024
print(f"{mib:4d} MiB value: dmbus_json {ours_s:6.2f} s, {ours_m:6.0f} MiB ({ours_m / mib:.2f}x the value); "
      f"jq {jq_s:6.2f} s, {jq_m:6.0f} MiB ({jq_m / mib:.2f}x); time {ours_s / max(jq_s, 0.001):.2f}x jq's")
PY
done

echo "== stream parser: peak memory per byte of one long string"
for kind in plain escaped; do
    file="$data/stream_${kind}_256MiB.json"
    [ -s "$file" ] || python3 - "$kind" >"$file" <<'PY'
import sys
n = 256 << 20
unit = b"abcdefghijklmnopqrstuvwxyz0123456789" if sys.argv[1] == "plain" else b"abcdefghijklmnopqrstuvwxyz\\n\\u00e9\\\""
value = unit * (n // len(unit))  # whole escapes only
sys.stdout.buffer.write(b'["' + value + b'"]')
PY
    bytes=$(( $(stat -c %s "$file") - 4 ))
    echo "$kind, 256 MiB as written: $("$build/bin/jsonvp_hold" "$bytes" <"$file") bytes per byte (target at most about 2)"
done
