#!/bin/bash
# Slow and greedy clients against the example web server (tvrhttpd,
# Release, default limits), lighttpd (one process) and nginx (one worker),
# each pinned to CPU 0 in turn, in one run. The attacks:
#   bodies      600 connections sending a request body at 1 byte every 10 s
#   bodies120   600 connections sending a request body at a steady 120 B/s
#   waits       600 requests waiting on a silent proxy target
#   waits300    300 requests from one address waiting on the silent target
#   fireforget  requests for the silent target, 100 a second from one
#               address, each closed 0-30 ms after it was sent
#   readers     600 downloads from one address whose client drains its
#               4 KiB receive window every 5-9 s (about 680 B/s)
#   readers600  the same from 600 addresses
#   bodiesnat   the bodies of "bodies", with the download and the fresh
#               clients below behind the attackers' address (one NAT)
# Every attacker comes back when it is closed. Meanwhile, from another
# address (the attackers' for bodiesnat), a fresh client every 0.2 s (a 13-byte file, or for the waits a
# request proxied to a target that answers at once), answered within 10 s
# or counted as not answered, from 40 % of the round on (the attack in
# place, the slow readers measured over a whole window) to 10 s before its
# end; and a download of a 1 GiB file read at 20 KB/s, which must not be
# cut. The attackers on CPU 1, the fresh clients and the download on CPU 2,
# the targets on CPU 3. Each attack, server and repetition is one round;
# the summary gives each server's median share of fresh clients answered
# with the lowest and highest.
# Usage: bench/run_tvrhttpd_slow.sh [seconds per round, default 45]
# GW_BENCH_ATTACKS: the attacks (default all, in the order above).
# GW_BENCH_SERVERS: the servers (default tvrhttpd lighttpd nginx, and base).
# GW_BENCH_BASE: a commit whose tvrhttpd runs beside as "base" (default
# none; its build under GW_BENCH_BASE_BUILD, see tvrhttpd_common.sh).
# GW_BENCH_REPS: repetitions, interleaved (default 5).
# GW_BENCH_CPUS: the four CPUs named 0-3 above (default "0 1 2 3"), so that
# two benchmarks can run side by side on other CPUs.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-45}
reps=${GW_BENCH_REPS:-5}
read -r -a cpus <<<"${GW_BENCH_CPUS:-0 1 2 3}"
. "$src/bench/tvrhttpd_common.sh"
for tool in lighttpd nginx curl taskset python3; do
    command -v "$tool" >/dev/null || { echo "run_tvrhttpd_slow: $tool is missing" >&2; exit 1; }
done
ulimit -n 16384
base=${GW_BENCH_BASE:-none}
[ "$base" = none ] || base_tvrhttpd "$base"
truncate -s 1G "$dir/www/1g.bin"

# A target that accepts and never answers, and one that answers at once.
taskset -c "${cpus[3]}" python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 18189)); s.listen(4096)
held = []
while True: held.append(s.accept()[0])' &
pids+=($!)
taskset -c "${cpus[3]}" python3 -c '
import asyncio
async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            await writer.drain()
    except Exception:
        writer.close()
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 18188, backlog=4096)
    await server.serve_forever()
asyncio.run(main())' &
pids+=($!)

# The peers get tvrhttpd's connection limit (512), so that every server
# is filled alike.
lighttpd_conf 18181
cat >>"$dir/lighttpd.conf" <<EOF
server.max-connections = 512
server.modules += ("mod_proxy")
\$HTTP["url"] =~ "^/api/" { proxy.server = ("" => (("host" => "127.0.0.1", "port" => 18189))) }
\$HTTP["url"] =~ "^/live/" { proxy.server = ("" => (("host" => "127.0.0.1", "port" => 18188))) }
EOF
mkdir -p "$dir/nginx"
cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx.err;
events { worker_connections 512; }
http {
    access_log off;
    client_body_temp_path $dir/nginx;
    proxy_temp_path $dir/nginx;
    fastcgi_temp_path $dir/nginx;
    uwsgi_temp_path $dir/nginx;
    scgi_temp_path $dir/nginx;
    server {
        listen 127.0.0.1:18182;
        root $dir/www;
        location /api/ { proxy_pass http://127.0.0.1:18189; }
        location /live/ { proxy_pass http://127.0.0.1:18188; }
        location = /upload { proxy_pass http://127.0.0.1:18189; }
    }
}
EOF
taskset -c "${cpus[0]}" "$build/bin/tvrhttpd" -l 127.0.0.1:18180 -d "$dir/www" -u "$dir/up" -p /api=127.0.0.1:18189 \
    -p /live=127.0.0.1:18188 -v "${GW_BENCH_TRACE:-100}" >"$dir/tvrhttpd.out" 2>&1 &
pids+=($!)
if [ "$base" != none ]; then
    taskset -c "${cpus[0]}" "$old/build/bin/tvrhttpd" -l 127.0.0.1:18183 -d "$dir/www" -u "$dir/up" \
        -p /api=127.0.0.1:18189 -p /live=127.0.0.1:18188 -v "${GW_BENCH_TRACE:-100}" >"$dir/base.out" 2>&1 &
    pids+=($!)
fi
taskset -c "${cpus[0]}" lighttpd -D -f "$dir/lighttpd.conf" >/dev/null 2>&1 &
pids+=($!)
taskset -c "${cpus[0]}" nginx -c "$dir/nginx.conf" -p "$dir/nginx" >/dev/null 2>&1 &
pids+=($!)
for port in 18180 18181 18182 $([ "$base" = none ] || echo 18183); do wait_port $port; done

cat >"$dir/slow.py" <<'PY'
import asyncio, random, socket, sys, time
name, port, secs, attack, role = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
stop = time.monotonic() + secs
fresh = {'asked': 0, 'answered': 0}
download = {'bytes': 0, 'cut': False}
waits = attack.startswith('waits') or attack == 'fireforget'
count = 300 if attack == 'waits300' else 600
# Where the measuring clients come from: another address, or for bodiesnat
# the attackers' own.
nat = attack == 'bodiesnat'

def source(n):
    # One address, or one of 600 (127.3.x.y).
    if attack == 'readers600':
        return ('127.3.%d.%d' % (n // 250, n % 250 + 1), 0)
    return ('127.0.0.1', 0)

async def connect(n):
    return await asyncio.open_connection('127.0.0.1', port, local_addr=source(n))

async def reader_socket(n):
    loop = asyncio.get_running_loop()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    s.bind(source(n))
    await loop.sock_connect(s, ('127.0.0.1', port))
    await loop.sock_sendall(s, b'GET /1g.bin HTTP/1.1\r\nHost: x\r\n\r\n')
    return s

async def slow(n):
    # An attacker that comes back whenever it is closed.
    await asyncio.sleep(n * 0.005)
    loop = asyncio.get_running_loop()
    while time.monotonic() < stop:
        try:
            if attack.startswith('readers'):
                s = await reader_socket(n)
                try:
                    while time.monotonic() < stop:
                        await asyncio.sleep(random.uniform(5, 9))
                        if not await asyncio.wait_for(loop.sock_recv(s, 4096), 10):
                            break
                except (OSError, asyncio.TimeoutError):
                    pass
                finally:
                    s.close()
                continue
            reader, writer = await connect(n)
            if attack.startswith('bodies'):
                writer.write(b'POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n'
                             b'Content-Length: 100000000\r\n\r\n')
            else:
                writer.write(b'GET /api/wait HTTP/1.1\r\nHost: x\r\n\r\n')
            try:
                while time.monotonic() < stop:
                    if attack in ('bodies', 'bodiesnat'):
                        writer.write(b'-')
                        await writer.drain()
                        wait = 10
                    elif attack == 'bodies120':
                        writer.write(b'-' * 12)
                        await writer.drain()
                        wait = 0.1
                    else:
                        wait = 10
                    try:
                        if not await asyncio.wait_for(reader.read(4096), wait):
                            break
                    except asyncio.TimeoutError:
                        pass
            finally:
                writer.close()
        except OSError:
            await asyncio.sleep(0.1)

async def fire_and_forget():
    async def one():
        try:
            reader, writer = await connect(0)
            writer.write(b'GET /api/wait HTTP/1.1\r\nHost: x\r\n\r\n')
            await asyncio.sleep(random.uniform(0, 0.03))
            writer.close()
        except OSError:
            pass
    tasks = []
    while time.monotonic() < stop:
        tasks.append(asyncio.ensure_future(one()))
        await asyncio.sleep(0.01)
    await asyncio.gather(*tasks)

async def one_fresh():
    fresh['asked'] += 1
    path = b'/live/x' if waits else b'/hello'
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection('127.0.0.1', port, local_addr=('127.0.0.1' if nat else '127.0.0.2', 0)), 10)
        writer.write(b'GET ' + path + b' HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
        data = await asyncio.wait_for(reader.read(), 10)
        writer.close()
        if data.startswith(b'HTTP/1.1 200'):
            fresh['answered'] += 1
    except (OSError, asyncio.TimeoutError):
        pass

async def fresh_clients():
    await asyncio.sleep(secs * 0.4)  # the attack is in place
    tasks = []
    while time.monotonic() < stop - 10:
        tasks.append(asyncio.ensure_future(one_fresh()))
        await asyncio.sleep(0.2)
    await asyncio.gather(*tasks)

async def slow_download():
    # 4 KB every 0.2 s from a socket with a small buffer: the client takes
    # its reply steadily, as one on a slow link does.
    loop = asyncio.get_running_loop()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.setblocking(False)
    s.bind(('127.0.0.1' if nat else '127.0.0.4', 0))
    await loop.sock_connect(s, ('127.0.0.1', port))
    await loop.sock_sendall(s, b'GET /1g.bin HTTP/1.1\r\nHost: x\r\n\r\n')
    while time.monotonic() < stop:
        data = await loop.sock_recv(s, 4000)
        if not data:
            download['cut'] = True
            return
        download['bytes'] += len(data)
        await asyncio.sleep(0.2)
    s.close()

async def main():
    if role == 'attack' and attack == 'fireforget':
        await fire_and_forget()
    elif role == 'attack':
        await asyncio.gather(*(slow(n) for n in range(count)))
    else:
        await asyncio.gather(slow_download(), fresh_clients())

asyncio.run(main())
if role == 'measure':
    share = 100.0 * fresh['answered'] / max(1, fresh['asked'])
    print('%-8s %-10s fresh clients answered %4d of %4d (%5.1f %%); 20 KB/s download %s after %d KB'
          % (name, attack, fresh['answered'], fresh['asked'], share, 'CUT' if download['cut'] else 'not cut',
             download['bytes'] // 1000))
    with open(sys.argv[6], 'a') as f:
        f.write('%s %s %.1f %d\n' % (name, attack, share, download['cut']))
PY
attacks=${GW_BENCH_ATTACKS:-bodies bodies120 waits waits300 fireforget readers readers600 bodiesnat}
servers=${GW_BENCH_SERVERS:-tvrhttpd lighttpd nginx $([ "$base" = none ] || echo base)}
echo "-- $reps repetitions of ${secs} s per attack and server; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$dir/rounds"
for rep in $(seq "$reps"); do
    for attack in $attacks; do
        for name in $servers; do
            case $name in tvrhttpd) port=18180 ;; lighttpd) port=18181 ;; base) port=18183 ;; *) port=18182 ;; esac
            # The attackers and the measuring clients in processes of their
            # own, so that a busy attacker does not make the measurement late.
            taskset -c "${cpus[1]}" python3 "$dir/slow.py" "$name" "$port" "$secs" "$attack" attack &
            attacker=$!
            line=$(taskset -c "${cpus[2]}" python3 "$dir/slow.py" "$name" "$port" "$secs" "$attack" measure "$dir/rounds")
            wait $attacker
            echo "$line (round $rep, load $(cut -d' ' -f1 /proc/loadavg))"
            # The attack's leftovers go before the next round.
            sleep 2
        done
    done
done
echo "-- median share of fresh clients answered (lowest - highest), downloads cut"
for attack in $attacks; do
    for name in $servers; do
        grep "^$name $attack " "$dir/rounds" | sort -g -k3 | awk -v n="$name" -v a="$attack" '
            { v[++k] = $3; cut += $4 }
            END { if (k) printf "%-10s %-8s %5.1f %% (%5.1f - %5.1f), %d of %d downloads cut\n",
                  a, n, v[int((k + 1) / 2)], v[1], v[k], cut, k }' || true
    done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
