#!/bin/bash
# Which side bounds the 1 MiB points: the CPU time per request of the server
# (tvrhttpd, Release, or lighttpd, one process, on CPU 0; from /proc) and of
# wrk -t1 (on CPU 1; from time), each as a share of its CPU, at 1, 16 and 64
# connections, in interleaved runs. A client at 100% of its CPU is the limit.
# Usage: bench/run_tvrhttpd_cpu.sh [seconds per run, default 3] [path, default /1m.bin]
# GW_BENCH_RUNS: runs per server and point (default 3).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-3}
path=${2:-/1m.bin}
reps=${GW_BENCH_RUNS:-3}
. "$src/bench/tvrhttpd_common.sh"
for tool in wrk lighttpd curl taskset; do
    command -v "$tool" >/dev/null || { echo "run_tvrhttpd_cpu: $tool is missing" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "run_tvrhttpd_cpu: /usr/bin/time is missing" >&2; exit 1; }

lighttpd_conf 18071
taskset -c 0 "$build/bin/tvrhttpd" -l 127.0.0.1:18070 -d "$dir/www" -u "$dir/up" -v 100 >/dev/null 2>&1 &
pids+=($!)
tvr=$!
taskset -c 0 lighttpd -D -f "$dir/lighttpd.conf" >/dev/null 2>&1 &
pids+=($!)
ltd=$!
wait_port 18070
wait_port 18071

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
echo "-- $path, $reps interleaved runs of ${secs} s; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in 1 16 64; do
    for _ in $(seq "$reps"); do
        for s in "tvrhttpd 18070 $tvr" "lighttpd 18071 $ltd"; do
            read -r name port pid <<<"$s"
            before=$(cpu "$pid")
            out=$({ /usr/bin/time -f "WRKCPU %U %S %e" taskset -c 1 wrk -t1 -c"$c" -d"${secs}s" \
                "http://127.0.0.1:$port$path"; } 2>&1)
            after=$(cpu "$pid")
            awk -v n="$name" -v c="$c" -v s=$((after - before)) -v t="$ticks" '
                /requests in/ {r = $1} /Requests\/sec/ {rps = $2} /WRKCPU/ {u = $2; k = $3; e = $4}
                END {printf "%-9s c%-3s %7.0f req/s  server %6.1f us/req (%3.0f%% of CPU 0)  wrk %6.1f us/req (%3.0f%% of CPU 1)\n",
                     n, c, rps, s / t * 1e6 / r, s / t / e * 100, (u + k) * 1e6 / r, (u + k) / e * 100}' <<<"$out"
        done
    done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
