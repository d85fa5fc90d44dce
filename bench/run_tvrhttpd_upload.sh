#!/bin/bash
# A 256 MiB multipart upload, in interleaved rounds, to:
# - tvrhttpd (Release; each file part stored and its MD5 answered, the
#   example program's own work on top of the library's);
# - tvrhttpd_nohash (bench/): tvrhttpd built again with its MD5 calls
#   empty, each file part stored the same way: the library's own cost and
#   the storing;
# - a socket that only reads the body (Python): the plain sink.
# The servers and the sink on CPU 0, curl on CPU 1. Prints MB/s min /
# median / max of each, the ratios of the medians to the sink's and the
# medians of the rounds' ratios, each server's CPU time per upload (from
# /proc) and, for scale, MD5 alone over the file on CPU 0.
# Usage: bench/run_tvrhttpd_upload.sh [MiB, default 256]
# GW_BENCH_UPLOAD_RUNS: rounds (default 5).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-256}
rounds=${GW_BENCH_UPLOAD_RUNS:-5}
. "$src/bench/tvrhttpd_common.sh"
for tool in curl taskset python3 openssl; do
    command -v "$tool" >/dev/null || { echo "run_tvrhttpd_upload: $tool is missing" >&2; exit 1; }
done

# tvrhttpd without the hash is a benchmark program: the same tree, with them.
cmake -S "$src" -B "$build" -DGW_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target tvrhttpd_nohash >/dev/null

head -c $((mib << 20)) /dev/urandom >"$dir/big.bin"
taskset -c 0 "$build/bin/tvrhttpd" -l 127.0.0.1:18090 -d "$dir/www" -u "$dir/up" -v 100 \
    --max-body $(((mib + 1) << 20)) >"$dir/tvrhttpd.out" 2>&1 &
pids+=($!)
tvr=$!
wait_port 18090
mkdir "$dir/lib"
taskset -c 0 "$build/bin/tvrhttpd_nohash" -l 127.0.0.1:18091 -d "$dir/www" -u "$dir/lib" -v 100 \
    --max-body $(((mib + 1) << 20)) >"$dir/nohash.out" 2>&1 &
pids+=($!)
lib=$!
wait_port 18091
# A socket that only reads what curl sends, one request after another.
taskset -c 0 python3 "$src/bench/socket_sink.py" >"$dir/sink.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$dir/sink.port" ] && break; sleep 0.05; done

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
upload() {
    taskset -c 1 curl -s -o /dev/null -w '%{speed_upload}\n' -H 'Expect:' \
        -F "f=@$dir/big.bin;filename=big.bin" "$1"
}
: >"$dir/up.tvr"
: >"$dir/up.lib"
: >"$dir/up.raw"
: >"$dir/cpu.tvr"
: >"$dir/cpu.lib"
echo "-- $mib MiB multipart upload, $rounds interleaved rounds; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in $(seq "$rounds"); do
    before=$(cpu $tvr)
    upload http://127.0.0.1:18090/upload >>"$dir/up.tvr"
    echo $(($(cpu $tvr) - before)) >>"$dir/cpu.tvr"
    cmp -s "$dir/big.bin" "$dir/up/big.bin" || { echo "run_tvrhttpd_upload: the upload differs" >&2; exit 1; }
    # Each round stores a new file rather than replacing the last one.
    rm -f "$dir/up/big.bin"
    before=$(cpu $lib)
    upload http://127.0.0.1:18091/upload >>"$dir/up.lib"
    echo $(($(cpu $lib) - before)) >>"$dir/cpu.lib"
    cmp -s "$dir/big.bin" "$dir/lib/big.bin" || { echo "run_tvrhttpd_upload: the library's upload differs" >&2; exit 1; }
    rm -f "$dir/lib/big.bin"
    upload "http://127.0.0.1:$(cat "$dir/sink.port")/upload" >>"$dir/up.raw"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
stats() {
    sort -n "$1" | awk '{v[NR] = $1} END {printf "%6.0f / %6.0f / %6.0f MB/s", v[1] / 1e6, v[int((NR + 1) / 2)] / 1e6, v[NR] / 1e6}'
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
echo "tvrhttpd  multipart POST, stored, MD5   $(stats "$dir/up.tvr")"
echo "library   multipart POST, stored         $(stats "$dir/up.lib")"
echo "raw sink  multipart POST, read only      $(stats "$dir/up.raw")"
ratio() {
    awk -v a="$(median <"$dir/up.$1")" -v b="$(median <"$dir/up.raw")" -v n="$2" \
        'BEGIN {printf "ratio of medians %s / sink: %.2fx", n, a / b}'
    paste -d' ' "$dir/up.$1" "$dir/up.raw" | awk '$2 > 0 {print $1 / $2}' | sort -g |
        awk '{r[NR] = $1} END {printf ", per round %.2fx (%.2f-%.2f)\n", r[int((NR + 1) / 2)], r[1], r[NR]}'
}
ratio tvr tvrhttpd
ratio lib library
cpuline() {
    awk -v t="$(median <"$dir/cpu.$1")" -v k="$ticks" -v m="$mib" -v n="$2" \
        'BEGIN {printf "%s CPU per upload (median): %.2f s, %.0f MB/s of its CPU\n", n, t / k, m * 1048576 / (t / k) / 1e6}'
}
cpuline tvr tvrhttpd
cpuline lib library
md5=$( { /usr/bin/time -f '%U %S' taskset -c 0 openssl dgst -md5 "$dir/big.bin" >/dev/null; } 2>&1)
awk -v t="$md5" -v m="$mib" 'BEGIN {split(t, x, " "); s = x[1] + x[2];
    printf "MD5 alone (openssl, CPU 0): %.2f s, %.0f MB/s\n", s, m * 1048576 / s / 1e6}'
