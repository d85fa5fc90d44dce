#!/bin/bash
# The admin logs in while others guess the admin's password: tvrhttpd
# (Release, --login, pinned to CPU 0) in front of the real router and the
# account plug-in (CPU 2), an attacker (CPU 1) sending wrong form logins for
# "admin" as fast as the answers come on 50 keep-alive connections, once
# from one address (127.0.0.1) and once from 50 addresses (127.0.1.1-50),
# and meanwhile, every second from 127.0.0.2, the admin's right form login
# and a Basic-protected page. Prints for each round the attacker's answers
# by status and the admin's: every one must be 200, and the slowest is
# shown (target: within 3 s).
# Usage: bench/run_tvrhttpd_logins.sh [seconds per round, default 120]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-120}
build=${GW_BENCH_BUILD:-$src/build-bench-tvrhttpd}
if [ "${GW_ISOLATED:-}" != 1 ]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target tvrhttpd dmbus_sysbus dmbus_plugin acctsvc >/dev/null
    # The account plug-in keeps its device paths (its rights' directory,
    # /var/lib/acctsvc, /tmp) to this run.
    acct=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")/lib/acctsvc
    export GW_ISOLATED_DIRS=$acct:/var/lib/acctsvc GW_BUILD_DIR=$build
    exec "$src/scripts/isolated.sh" "$0" "$@"
fi
acct=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")/lib/acctsvc
dir=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
export DMBUS_SYSTEM=$dir/dmbus_sys
taskset -c 2 "$build/bin/dmbus_sysbus" -f >"$dir/sysbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -S "$DMBUS_SYSTEM" ] && break; sleep 0.05; done
cp "$build/lib/acctsvc/acctsvc-acls.odl" "$acct/"
taskset -c 2 "$build/bin/dmbus_plugin" -f -n acctsvc -I "$dir/acctsvc.sock" -c "$build/lib/acctsvc/acctsvc.odl" \
    >"$dir/acctsvc.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -S "$dir/acctsvc.sock" ] && break; sleep 0.05; done
mkdir -p "$dir/www/private"
echo secret >"$dir/www/private/p.txt"
taskset -c 0 "$build/bin/tvrhttpd" -l 127.0.0.1:0 -d "$dir/www" --login --protect /private -v 100 \
    >"$dir/httpd.out" 2>"$dir/httpd.log" &
pids+=($!)
for _ in $(seq 200); do grep -q '^listening on' "$dir/httpd.out" && break; sleep 0.05; done
port=$(sed -n 's/^listening on 127.0.0.1://p' "$dir/httpd.out")
# The plug-in answers once its objects are on the bus.
for _ in $(seq 400); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' --interface 127.0.0.3 -u admin:admin \
        "http://127.0.0.1:$port/private/p.txt")" = 200 ] && break
    sleep 0.05
done

echo "-- ${secs} s per round; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for spread in 1 50; do
    taskset -c 1 python3 - "$port" "$secs" "$spread" <<'PY'
import asyncio, base64, collections, sys, time
port, secs, spread = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
body = b'username=admin&password=wrong'
guess = (b'POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n'
         b'Content-Length: %d\r\n\r\n' % len(body)) + body
seen = collections.Counter()
admin = []
stop = time.monotonic() + secs

async def answer(reader):
    head = await reader.readuntil(b'\r\n\r\n')
    length = 0
    for line in head.split(b'\r\n'):
        if line.lower().startswith(b'content-length:'):
            length = int(line.split(b':')[1])
    await reader.readexactly(length)
    return head[9:12].decode(), b'connection: close' in head.lower()

async def attacker(n):
    address = '127.0.0.1' if spread == 1 else '127.0.1.%d' % (n % spread + 1)
    while time.monotonic() < stop:
        try:
            reader, writer = await asyncio.open_connection('127.0.0.1', port, local_addr=(address, 0))
            while time.monotonic() < stop:
                writer.write(guess)
                status, close = await answer(reader)
                seen[status] += 1
                if close:
                    break
            writer.close()
        except (OSError, asyncio.IncompleteReadError):
            seen['cut'] += 1

async def probe(request):
    start = time.monotonic()
    try:
        reader, writer = await asyncio.open_connection('127.0.0.1', port, local_addr=('127.0.0.2', 0))
        writer.write(request)
        status, _ = await asyncio.wait_for(answer(reader), 60)
        writer.close()
    except Exception as e:
        status = type(e).__name__
    admin.append((status, time.monotonic() - start))

async def admin_logins():
    right = b'username=admin&password=admin'
    form = (b'POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n'
            b'Content-Length: %d\r\nConnection: close\r\n\r\n' % len(right)) + right
    basic = (b'GET /private/p.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Basic ' +
             base64.b64encode(b'admin:admin') + b'\r\n\r\n')
    await asyncio.sleep(1)
    while time.monotonic() < stop:
        await asyncio.gather(probe(form), probe(basic))
        await asyncio.sleep(1)

async def main():
    await asyncio.gather(admin_logins(), *(attacker(n) for n in range(50)))

asyncio.run(main())
ok = sum(1 for s, _ in admin if s == '200')
print('guessing from %2d address%s: attacker answers %s; admin logins %d, of them 200: %d, slowest %.3f s'
      % (spread, '' if spread == 1 else 'es', dict(sorted(seen.items())), len(admin), ok,
         max(t for _, t in admin)))
PY
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
