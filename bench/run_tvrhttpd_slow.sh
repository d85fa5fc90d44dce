#!/bin/bash
# Slow clients against the example web server (tvrhttpd, Release, default
# limits), lighttpd (one process) and nginx (one worker), each pinned to
# CPU 0 in turn, in one run: 600 connections sending a request body at 1
# byte every 10 s (reconnecting when closed), and separately 600 requests
# waiting on a silent proxy target; meanwhile a fresh client every 0.2 s
# (answered within 10 s or counted as not answered) and one download of a
# 1 GiB file read at 20 KB/s, which must never be cut. The attackers on
# CPU 1, the fresh clients and the download on CPU 2.
# Usage: bench/run_tvrhttpd_slow.sh [seconds per round, default 60]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
. "$src/bench/tvrhttpd_common.sh"
for tool in lighttpd nginx curl taskset python3; do
    command -v "$tool" >/dev/null || { echo "run_tvrhttpd_slow: $tool is missing" >&2; exit 1; }
done
ulimit -n 8192
truncate -s 1G "$dir/www/1g.bin"

# A target that accepts and never answers.
python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 18189)); s.listen(4096)
held = []
while True: held.append(s.accept()[0])' &
pids+=($!)

lighttpd_conf 18181
cat >>"$dir/lighttpd.conf" <<EOF
server.modules += ("mod_proxy")
\$HTTP["url"] =~ "^/api/" { proxy.server = ("" => (("host" => "127.0.0.1", "port" => 18189))) }
EOF
mkdir -p "$dir/nginx"
cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx.err;
events { worker_connections 1024; }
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
        location = /upload { proxy_pass http://127.0.0.1:18189; }
    }
}
EOF
taskset -c 0 "$build/bin/tvrhttpd" -l 127.0.0.1:18180 -d "$dir/www" -u "$dir/up" -p /api=127.0.0.1:18189 -v "${GW_BENCH_TRACE:-100}" \
    >"$dir/tvrhttpd.out" 2>&1 &
pids+=($!)
taskset -c 0 lighttpd -D -f "$dir/lighttpd.conf" >/dev/null 2>&1 &
pids+=($!)
taskset -c 0 nginx -c "$dir/nginx.conf" -p "$dir/nginx" >/dev/null 2>&1 &
pids+=($!)
for port in 18180 18181 18182; do wait_port $port; done

cat >"$dir/slow.py" <<'PY'
import asyncio, socket, sys, time
name, port, secs, attack, role = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
stop = time.monotonic() + secs
fresh = {'asked': 0, 'answered': 0}
download = {'bytes': 0, 'cut': False}
held = {'now': 0}

async def slow(n):
    # An attacker that comes back whenever it is closed.
    await asyncio.sleep(n * 0.005)
    while time.monotonic() < stop:
        try:
            reader, writer = await asyncio.open_connection('127.0.0.1', port)
            if attack == 'bodies':
                writer.write(b'POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n'
                             b'Content-Length: 1000000\r\n\r\n')
            else:
                writer.write(b'GET /api/wait HTTP/1.1\r\nHost: x\r\n\r\n')
            held['now'] += 1
            try:
                while time.monotonic() < stop:
                    if attack == 'bodies':
                        writer.write(b'-')
                        await writer.drain()
                    try:
                        if not await asyncio.wait_for(reader.read(4096), 10):
                            break
                    except asyncio.TimeoutError:
                        pass
            finally:
                held['now'] -= 1
                writer.close()
        except OSError:
            await asyncio.sleep(0.1)

async def one_fresh():
    fresh['asked'] += 1
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection('127.0.0.1', port), 10)
        writer.write(b'GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
        data = await asyncio.wait_for(reader.read(), 10)
        writer.close()
        if data.startswith(b'HTTP/1.1 200'):
            fresh['answered'] += 1
    except (OSError, asyncio.TimeoutError):
        pass

async def fresh_clients():
    await asyncio.sleep(5)  # the attack is in place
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
    if role == 'attack':
        await asyncio.gather(*(slow(n) for n in range(600)))
    else:
        await asyncio.gather(slow_download(), fresh_clients())

asyncio.run(main())
if role == 'measure':
    print('%-8s 600 slow %-6s fresh clients answered %4d of %4d (%5.1f %%); 20 KB/s download %s after %d KB'
      % (name, attack, fresh['answered'], fresh['asked'], 100.0 * fresh['answered'] / max(1, fresh['asked']),
         'CUT' if download['cut'] else 'not cut', download['bytes'] // 1000))
PY
echo "-- ${secs} s per round; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for attack in ${GW_BENCH_ATTACKS:-bodies waits}; do
    for name in ${GW_BENCH_SERVERS:-tvrhttpd lighttpd nginx}; do
        case $name in tvrhttpd) port=18180 ;; lighttpd) port=18181 ;; *) port=18182 ;; esac
        # The attackers and the measuring clients in processes of their own,
        # so that a busy attacker does not make the measurement late.
        taskset -c 1 python3 "$dir/slow.py" "$name" "$port" "$secs" "$attack" attack &
        attacker=$!
        taskset -c 2 python3 "$dir/slow.py" "$name" "$port" "$secs" "$attack" measure
        wait $attacker
    done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
