#!/bin/bash
# The example web server (tvrhttpd, Release) against lighttpd (one process),
# nginx (one worker) and tvrhttpd of a base commit (GW_BENCH_BASE, default
# 34a3589; "none" leaves it out) in one run: keep-alive GETs of a 13-byte reply, a
# 4 KiB and a 1 MiB file with wrk -t1 at 1, 16 and 64 connections, the
# servers pinned to CPU 0 and wrk to CPU 1; requests per second with
# "Connection: close" at 16 connections; for 1 MiB files with
# "Connection: close" at 16 connections, the sendfile calls (counted by
# perf) and the server's CPU time (from /proc) per request beside
# lighttpd's; the server's RSS before and after;
# a 64 MiB multipart upload to tvrhttpd (stored, MD5) against lighttpd
# storing the same file with mod_webdav (PUT; when the module is installed)
# and against curl sending the body to a socket that only reads it.
# Usage: bench/run_tvrhttpd.sh [seconds per point, default 5]
# GW_BENCH_RUNS: runs per server and GET point, interleaved (default 5).
# GW_BENCH_UPLOAD_RUNS: uploads per server, interleaved (default 5; 0: none).
# GW_BENCH_CPUS: the four CPUs named 0-3 above (default "0 1 2 3"), so that
# two benchmarks can run side by side on other CPUs.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-5}
ureps=${GW_BENCH_UPLOAD_RUNS:-5}
reps=${GW_BENCH_RUNS:-5}
read -r -a cpus <<<"${GW_BENCH_CPUS:-0 1 2 3}"
base=${GW_BENCH_BASE:-34a3589}
. "$src/bench/tvrhttpd_common.sh"
servers="tvrhttpd lighttpd nginx"
if [ "$base" != none ]; then
    # The base tree's tvrhttpd, built from its own sources beside this one.
    base_tvrhttpd "$base"
    servers="$servers base"
fi
for tool in wrk lighttpd nginx curl taskset perf; do
    command -v "$tool" >/dev/null || { echo "run_tvrhttpd: $tool is missing" >&2; exit 1; }
done

mkdir -p "$dir/nginx"
lighttpd_conf 18081
cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx.err;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    keepalive_requests 100000;
    client_body_temp_path $dir/nginx;
    proxy_temp_path $dir/nginx;
    fastcgi_temp_path $dir/nginx;
    uwsgi_temp_path $dir/nginx;
    scgi_temp_path $dir/nginx;
    server {
        listen 127.0.0.1:18082;
        root $dir/www;
        location = /hello { return 200 "Hello, world!"; }
    }
}
EOF

taskset -c "${cpus[0]}" "$build/bin/tvrhttpd" -l 127.0.0.1:18080 -d "$dir/www" -u "$dir/up" -v 100 >"$dir/tvrhttpd.out" 2>&1 &
pids+=($!)
tvr=$!
if [ "$base" != none ]; then
    taskset -c "${cpus[0]}" "$old/build/bin/tvrhttpd" -l 127.0.0.1:18084 -d "$dir/www" -v 100 >"$dir/base.out" 2>&1 &
    pids+=($!)
    basepid=$!
fi
taskset -c "${cpus[0]}" lighttpd -D -f "$dir/lighttpd.conf" >/dev/null 2>&1 &
pids+=($!)
ltd=$!
taskset -c "${cpus[0]}" nginx -c "$dir/nginx.conf" -p "$dir/nginx" >/dev/null 2>&1 &
pids+=($!)
for port in 18080 18081 18082 $([ "$base" = none ] || echo 18084); do wait_port $port; done

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# run NAME PORT PATH CONNS [header]: one wrk point; appends "req/s errors
# non-2xx" to $dir/rps.NAME.
run() {
    local out
    out=$(taskset -c "${cpus[1]}" wrk -t1 -c"$4" -d"${secs}s" ${5:+-H "$5"} "http://127.0.0.1:$2$3" 2>&1)
    local rps errs non2xx
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    errs=$(awk '/Socket errors/ {s=0; for (i=3;i<=NF;i+=2) s+=$(i+1); print s}' <<<"$out")
    non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    echo "${rps:-0} ${errs:-0} ${non2xx:-0}" >>"$dir/rps.$1"
}
# point PATH CONNS [header]: $reps interleaved runs of each server; prints
# min / median / max req/s, the errors summed, the ratio of the medians, and
# the median of the ratios of each round's two runs: those ran seconds apart,
# so a shift of the whole machine between rounds moves both.
point() {
    local name
    for name in $servers; do : >"$dir/rps.$name"; done
    for _ in $(seq "$reps"); do
        run tvrhttpd 18080 "$@"
        run lighttpd 18081 "$@"
        run nginx 18082 "$@"
        [ "$base" = none ] || run base 18084 "$@"
    done
    for name in $servers; do
        sort -n "$dir/rps.$name" | awk -v n="$name" -v p="$1 c$2" '{v[NR] = $1; e += $2; x += $3}
            END {m = v[int((NR + 1) / 2)]; printf "%-9s %-12s %8.0f / %8.0f / %8.0f req/s  socket errors %d  non-2xx %d\n",
                 n, p, v[1], m, v[NR], e, x; print m >"/dev/stderr"}' 2>"$dir/rps.$name.median"
    done
    awk -v o="$(cat "$dir/rps.tvrhttpd.median")" -v t="$(cat "$dir/rps.lighttpd.median")" \
        'BEGIN {printf "          ratio of medians tvrhttpd / lighttpd: %.2fx", o / t}'
    paste -d' ' "$dir/rps.tvrhttpd" "$dir/rps.lighttpd" | awk '$4 > 0 {print $1 / $4}' | sort -g |
        awk '{r[NR] = $1} END {printf ", per round %.2fx (%.2f-%.2f)\n", r[int((NR + 1) / 2)], r[1], r[NR]}'
    if [ "$base" != none ]; then
        awk -v o="$(cat "$dir/rps.tvrhttpd.median")" -v t="$(cat "$dir/rps.base.median")" -v b="$base" \
            'BEGIN {printf "          ratio of medians tvrhttpd / %s: %.2fx", b, o / t}'
        paste -d' ' "$dir/rps.tvrhttpd" "$dir/rps.base" | awk '$4 > 0 {print $1 / $4}' | sort -g |
            awk '{r[NR] = $1} END {printf ", per round %.2fx (%.2f-%.2f)\n", r[int((NR + 1) / 2)], r[1], r[NR]}'
    fi
}

echo "-- GET, $reps interleaved runs of ${secs} s per server and point, req/s min / median / max"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tvrhttpd RSS before: $(rss $tvr) KiB"
for path in /hello /4k.bin /1m.bin; do
    for c in 1 16 64; do
        point $path $c
    done
done
echo "-- Connection: close (the accept path)"
point /hello 16 "Connection: close"

# close_cost NAME PORT PID: one wrk run of 1 MiB GETs with "Connection:
# close" at 16 connections under perf, which counts the server's sendfile
# calls while wrk runs; appends "calls per request, server CPU us per
# request" to $dir/close.NAME. The base's figures follow on a line of
# their own.
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
close_cost() {
    local before after out
    before=$(cpu "$3")
    out=$(perf stat -x, -o "$dir/perf.$1" -e syscalls:sys_enter_sendfile64 -p "$3" -- \
        taskset -c "${cpus[1]}" wrk -t1 -c16 -d"${secs}s" -H "Connection: close" "http://127.0.0.1:$2/1m.bin" 2>&1)
    after=$(cpu "$3")
    awk -F, -v r="$(awk '/requests in/ {print $1}' <<<"$out")" -v s=$((after - before)) -v t="$ticks" \
        '/sendfile/ {printf "%.2f %.1f\n", $1 / r, s / t * 1e6 / r}' "$dir/perf.$1" >>"$dir/close.$1"
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
echo "-- 1 MiB with Connection: close at 16 connections, $reps interleaved runs, medians"
: >"$dir/close.tvrhttpd"
: >"$dir/close.lighttpd"
for _ in $(seq "$reps"); do
    close_cost tvrhttpd 18080 "$tvr"
    close_cost lighttpd 18081 "$ltd"
    [ "$base" = none ] || close_cost base 18084 "$basepid"
done
echo "sendfile calls per 1 MiB close request: $(cut -d' ' -f1 "$dir/close.tvrhttpd" | median)" \
    "(lighttpd: $(cut -d' ' -f1 "$dir/close.lighttpd" | median))"
echo "server CPU per 1 MiB close request: $(cut -d' ' -f2 "$dir/close.tvrhttpd" | median) us" \
    "(lighttpd: $(cut -d' ' -f2 "$dir/close.lighttpd" | median) us)"
[ "$base" = none ] || echo "          $base: $(cut -d' ' -f1 "$dir/close.base" | median) sendfile calls," \
    "$(cut -d' ' -f2 "$dir/close.base" | median) us"
echo "tvrhttpd RSS after: $(rss $tvr) KiB"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

[ "$ureps" -gt 0 ] || exit 0
echo "-- 64 MiB upload, $ureps interleaved runs each, MB/s min / median / max (curl on CPU 1)"
head -c 67108864 /dev/urandom >"$dir/big.bin"
# lighttpd's upload handler without CGI: mod_webdav storing a PUT body.
have_dav=0
if [ -e /usr/lib/lighttpd/mod_webdav.so ]; then
    have_dav=1
    mkdir -p "$dir/dav/www/dav" "$dir/dav/tmp"
    cat >"$dir/dav.conf" <<EOF
server.document-root = "$dir/dav/www"
server.bind = "127.0.0.1"
server.port = 18083
server.max-worker = 0
server.max-request-size = 1048576
server.upload-dirs = ("$dir/dav/tmp")
server.pid-file = "$dir/dav.pid"
server.errorlog = "$dir/dav.err"
server.modules += ("mod_webdav")
\$HTTP["url"] =~ "^/dav(\$|/)" { webdav.activate = "enable" }
EOF
    printf 'Hello, world!' >"$dir/dav/www/hello"
    taskset -c "${cpus[0]}" lighttpd -D -f "$dir/dav.conf" >/dev/null 2>&1 &
    pids+=($!)
    wait_port 18083
fi
# A socket that only reads what curl sends, one request after another.
python3 "$src/bench/socket_sink.py" >"$dir/sink.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$dir/sink.port" ] && break; sleep 0.05; done
upload() {
    taskset -c "${cpus[1]}" curl -s -o /dev/null -w '%{speed_upload}\n' -H 'Expect:' "$@"
}
stats() {
    sort -n | awk '{v[NR] = $1} END {printf "%6.0f / %6.0f / %6.0f", v[1] / 1e6, v[int((NR + 1) / 2)] / 1e6, v[NR] / 1e6}'
}
: >"$dir/up.tvr"
: >"$dir/up.dav"
: >"$dir/up.raw"
for _ in $(seq "$ureps"); do
    upload -F "f=@$dir/big.bin;filename=big.bin" http://127.0.0.1:18080/upload >>"$dir/up.tvr"
    [ $have_dav = 0 ] || upload -T "$dir/big.bin" http://127.0.0.1:18083/dav/big.bin >>"$dir/up.dav"
    upload -F "f=@$dir/big.bin;filename=big.bin" "http://127.0.0.1:$(cat "$dir/sink.port")/upload" >>"$dir/up.raw"
done
cmp -s "$dir/big.bin" "$dir/up/big.bin" || { echo "run_tvrhttpd: the upload differs" >&2; exit 1; }
echo "tvrhttpd  multipart POST, stored, MD5   $(stats <"$dir/up.tvr")"
if [ $have_dav = 1 ]; then
    cmp -s "$dir/big.bin" "$dir/dav/www/dav/big.bin" || { echo "run_tvrhttpd: the lighttpd upload differs" >&2; exit 1; }
    echo "lighttpd  mod_webdav PUT, stored         $(stats <"$dir/up.dav")"
else
    echo "lighttpd  left out: no mod_webdav (Debian package lighttpd-mod-webdav)"
fi
echo "raw sink  multipart POST, read only      $(stats <"$dir/up.raw")"
