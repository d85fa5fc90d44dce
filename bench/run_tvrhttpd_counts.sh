#!/bin/bash
# Costs per request that hold under load, tvrhttpd (Release) against
# lighttpd (one process): user-space instructions (valgrind callgrind,
# counted only while wrk runs) and system calls (strace -c, attached only
# while wrk runs), for keep-alive GETs of a 13-byte file, a 4 KiB and a
# 1 MiB file at one connection and "Connection: close" GETs of the small
# file at 16 connections.
# Usage: bench/run_tvrhttpd_counts.sh [seconds per point, default 3]
# GW_BENCH_TVRHTTPD: another tvrhttpd to measure (an older build, for a
# before and after); this tree's by default.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-3}
. "$src/bench/tvrhttpd_common.sh"
for tool in wrk lighttpd curl valgrind callgrind_control strace; do
    command -v "$tool" >/dev/null || { echo "run_tvrhttpd_counts: $tool is missing" >&2; exit 1; }
done

lighttpd_conf 18091
tvr=("${GW_BENCH_TVRHTTPD:-$build/bin/tvrhttpd}" -l 127.0.0.1:18090 -d "$dir/www" -u "$dir/up" -v 100)
ltd=(lighttpd -D -f "$dir/lighttpd.conf")

# requests WRK-OUTPUT: the number of requests wrk made.
requests() { awk '/requests in/ {print $1}' <<<"$1"; }
load() { taskset -c 1 wrk -t1 -c"$2" -d"${secs}s" ${3:+-H "$3"} "http://127.0.0.1:$1" 2>&1; }

# instructions PORT PATH CONNS [header] -- COMMAND...: user-space
# instructions per request of a fresh server under callgrind.
instructions() {
    local port=$1 path=$2 c=$3 hdr=$4
    shift 5
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$dir/cg.out" "$@" >/dev/null 2>&1 &
    local vp=$!
    pids+=($vp)
    wait_port "$port"
    callgrind_control -i on $vp >/dev/null 2>&1
    local out
    out=$(load "$port$path" "$c" "$hdr")
    callgrind_control -i off $vp >/dev/null 2>&1
    kill -TERM $vp
    wait $vp 2>/dev/null || true
    local total
    total=$(callgrind_annotate "$dir/cg.out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
    awk -v t="$total" -v n="$(requests "$out")" 'BEGIN {printf "%8.0f", t / n}'
}

# syscalls PID PORT PATH CONNS [header]: system calls per request, the
# total and the three most frequent.
syscalls() {
    local pid=$1 port=$2 path=$3 c=$4 hdr=${5:-}
    strace -c -f -p "$pid" -o "$dir/sc.out" 2>/dev/null &
    local sp=$!
    sleep 0.5
    local out
    out=$(load "$port$path" "$c" "$hdr")
    sleep 0.3
    kill -INT $sp
    wait $sp 2>/dev/null || true
    awk -v n="$(requests "$out")" '$NF == "total" {t = $4} NF >= 5 && $1 ~ /^[0-9.]+$/ && $NF != "total" {c[$NF] = $4}
        END {printf "%6.2f (", t / n; k = 0
             while (k < 3) {b = ""; for (s in c) if (b == "" || c[s] > c[b]) b = s; if (b == "") break
                            printf "%s%s %.2f", k ? ", " : "", b, c[b] / n; delete c[b]; k++}
             printf ")"}' "$dir/sc.out"
}

points=("/hello 1" "/4k.bin 1" "/1m.bin 1" "/hello 16 Connection: close")
echo "-- user-space instructions per request (callgrind), ${secs} s of wrk -t1 per point"
for p in "${points[@]}"; do
    read -r path c hdr <<<"$p"
    ours=$(instructions 18090 "$path" "$c" "$hdr" -- "${tvr[@]}")
    theirs=$(instructions 18091 "$path" "$c" "$hdr" -- "${ltd[@]}")
    printf '%-8s c%-3s %-18s tvrhttpd %s  lighttpd %s\n' "$path" "$c" "${hdr:-keep-alive}" "$ours" "$theirs"
done

echo "-- system calls per request (strace -c), the three most frequent in brackets"
"${tvr[@]}" >/dev/null 2>&1 &
tpid=$!
pids+=($tpid)
"${ltd[@]}" >/dev/null 2>&1 &
lpid=$!
pids+=($lpid)
wait_port 18090
wait_port 18091
for p in "${points[@]}"; do
    read -r path c hdr <<<"$p"
    printf '%-8s c%-3s %-18s\n  tvrhttpd %s\n  lighttpd %s\n' "$path" "$c" "${hdr:-keep-alive}" \
        "$(syscalls $tpid 18090 "$path" "$c" "$hdr")" "$(syscalls $lpid 18091 "$path" "$c" "$hdr")"
done
