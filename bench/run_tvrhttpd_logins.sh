#!/bin/bash
# Logins under attack: tvrhttpd (Release, --login, pinned to CPU 0) in front
# of the real router and the account plug-in (CPU 2), the attackers on
# CPU 1, the admin's probes and the targets on CPU 3. Rounds:
#   spread 1, spread 50  wrong form logins for "admin" as fast as the
#       answers come on 50 keep-alive connections, from one address
#       (127.0.0.1) and from 50 (127.0.1.1-50); every second, from
#       127.0.0.2, the admin's right form login and a Basic-protected page:
#       every one must be 200 (target: within 3 s).
#   neighbour  the admin's browser logged in once from 127.0.0.5 and keeps
#       its device token; then the name is guessed from 50 addresses and
#       from 127.0.0.5 itself, and the admin logs in from there with the
#       token 10 times, a second apart (target: 10 of 10 200, each within
#       3 s), and once without it (429: the address waits).
#   waits300, fireforget  one address (127.0.0.1) keeps 300 requests on a
#       proxied target that never answers, or sends 100 such requests a
#       second, each closed 0-30 ms after it was sent; meanwhile, from
#       127.0.0.2-21, a right form login and a request proxied to a target
#       that answers at once, every 0.2 s each (target: 95 % of each 200).
#   rotating, rotating2000  under the AddressSanitizer build of tvrhttpd
#       (its own instance each time): wrong form logins for "admin" from
#       10,000 (or 2,000) addresses in turn (127.2.0.1-127.2.39.250), one
#       guess a connection, 200 at once, for 20 s (target: no report,
#       guesses checked, the 401s, at most the number of addresses; 2,000
#       addresses go round several times).
#   fulltable  3,000 addresses (1,500 IPv4 addresses, 1,500 IPv6 /64s)
#       guess "admin" and one of 100 other names each, 200 at once, round
#       and round for 65 s: the failure records are filled and kept full.
#       Every second alice, whose name nobody guesses, logs in from an
#       address never seen before (by turns IPv4 and IPv6) and the admin
#       with the device token his browser got before from 127.0.0.5, one of
#       the guessing addresses (targets: 100 % each at the first try); the
#       guesses at "admin" checked (401) in each 30 s after the first
#       (target: at most 65, its 64 pairs and its shared record).
#   tokens300  alice logs in 300 times from 127.0.0.6 and sends one wrong
#       password with each of her 300 tokens; a neighbour guesses "admin"
#       at 127.0.0.5; then the admin's token logs in 10 times from 127.0.0.5
#       and 10 times from new addresses, a second apart (target: 100 % at
#       the first try).
#   restart  the admin logs in from 127.0.0.5 and keeps the token; tvrhttpd
#       is restarted; 50 addresses and 127.0.0.5 guess "admin"; the admin
#       logs in with the token 10 times, a second apart (target: 100 % at
#       the first try).
#   lost  the admin mistypes once at its usual address (127.0.0.5); 1,500
#       fresh addresses (750 IPv4 addresses, 750 IPv6 /64s) each fail for
#       two made-up names, 200 at once, filling the failure records; one
#       attacker (127.0.0.66) fails for "admin" whenever its Retry-After
#       allows; every second for 30 s the admin logs in, without a token,
#       from 127.0.0.5 and from a fresh address (target: 95 % 200 each).
#   burst  80 addresses guess "admin" at once, each again whenever its
#       Retry-After allows, for 65 s: the most guesses checked (401) in any
#       30 s (target: at most 65).
#   rightflood  alice's right form logins from 16 addresses, 8 at a time
#       each, for 30 s; every second the admin with the device token it got
#       before and bob, each from a fresh address (target: 95 % 200 each).
# The last six run on this tree's build and, with GW_BENCH_BASE set to a
# checkout (a worktree of the main branch as it was), on its Release build
# beside it (GW_BENCH_BASE_BUILD, default $GW_BENCH_BASE/build-bench-base);
# each tree's tvrhttpd keeps its device key in a file of its own under the
# run's directory. The whole run is in a network namespace
# of its own (tests/http_login/netns.sh), where 127/8 and fd00:52::/32 are
# local.
# Each round but the spread ones is repeated GW_BENCH_REPS times (default
# 5); the figures are per round, then their median.
# Usage: bench/run_tvrhttpd_logins.sh [seconds per spread round, default 120]
# GW_BENCH_ROUNDS: the rounds (default all, in the order above).
# GW_BENCH_CPUS: the four CPUs named 0-3 above (default "0 1 2 3"), so that
# two benchmarks can run side by side on other CPUs.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-120}
reps=${GW_BENCH_REPS:-5}
read -r -a cpus <<<"${GW_BENCH_CPUS:-0 1 2 3}"
rounds=${GW_BENCH_ROUNDS:-spread1 spread50 neighbour waits300 fireforget rotating rotating2000 fulltable tokens300 restart lost burst rightflood}
build=${GW_BENCH_BUILD:-$src/build-bench-tvrhttpd}
asan=${GW_BENCH_ASAN_BUILD:-$src/build-bench-tvrhttpd-asan}
base=${GW_BENCH_BASE:-}
baseBuild=${GW_BENCH_BASE_BUILD:-${base:+$base/build-bench-base}}
if [ "${GW_ISOLATED:-}" != 1 ]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target tvrhttpd dmbus_sysbus dmbus_plugin acctsvc dmbus_cli >/dev/null
    if [ -n "$base" ]; then
        cmake -S "$base" -B "$baseBuild" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_TESTS=OFF >/dev/null
        cmake --build "$baseBuild" --target tvrhttpd >/dev/null
    fi
    case " $rounds " in *" rotating"*)
        cmake -S "$src" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGW_SANITIZE=ON -DGW_BUILD_TESTS=OFF >/dev/null
        cmake --build "$asan" --target tvrhttpd >/dev/null ;;
    esac
    # The account plug-in keeps its device paths (its rights' directory,
    # /var/lib/acctsvc, /tmp) to this run.
    acct=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")/lib/acctsvc
    export GW_ISOLATED_DIRS=$acct:/var/lib/acctsvc GW_BUILD_DIR=$build GW_SOURCE_DIR=$asan
    exec "$src/scripts/isolated.sh" "$src/tests/http_login/netns.sh" "$0" "$@"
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
ulimit -n 16384
export DMBUS_SYSTEM=$dir/dmbus_sys
taskset -c "${cpus[2]}" "$build/bin/dmbus_sysbus" -f >"$dir/sysbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -S "$DMBUS_SYSTEM" ] && break; sleep 0.05; done
cp "$build/lib/acctsvc/acctsvc-acls.odl" "$acct/"
taskset -c "${cpus[2]}" "$build/bin/dmbus_plugin" -f -n acctsvc -I "$dir/acctsvc.sock" -c "$build/lib/acctsvc/acctsvc.odl" \
    >"$dir/acctsvc.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -S "$dir/acctsvc.sock" ] && break; sleep 0.05; done
mkdir -p "$dir/www/private"
echo secret >"$dir/www/private/p.txt"
printf 'Hello, world!' >"$dir/www/hello"

# A proxied target that never answers, and one that answers at once.
taskset -c "${cpus[3]}" python3 -c '
import socket
s = socket.socket(); s.bind(("127.0.0.1", 18289)); s.listen(4096)
held = []
while True: held.append(s.accept()[0])' &
pids+=($!)
taskset -c "${cpus[3]}" python3 -c '
import asyncio
async def serve(reader, writer):
    try:
        while True:
            await reader.readuntil(b"\r\n\r\n")
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            await writer.drain()
    except Exception:
        writer.close()
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 18288, backlog=4096)
    await server.serve_forever()
asyncio.run(main())' &
pids+=($!)

# start BUILD NAME [OPTION...]: tvrhttpd of that build with logins, the
# protected area and both proxied targets, listening on :: (IPv4 clients
# too); its port is in $dir/NAME.port. Its device key is in $dir/keys
# (the base tree's in $dir/keys-base).
start() {
    local keyed=(--device-key "$dir/keys/device.key")
    [ "$1" = "$baseBuild" ] && keyed=(--device-key "$dir/keys-base/device.key")
    taskset -c "${cpus[0]}" "$1/bin/tvrhttpd" -l :::0 -d "$dir/www" --login --protect /private -v 100 \
        -p /api=127.0.0.1:18289 -p /live=127.0.0.1:18288 "${keyed[@]}" "${@:3}" >"$dir/$2.out" 2>"$dir/$2.log" &
    pids+=($!)
    for _ in $(seq 400); do grep -q '^listening on' "$dir/$2.out" && break; sleep 0.05; done
    local port
    port=$(sed -n 's/^listening on .*://p' "$dir/$2.out")
    echo "$port" >"$dir/$2.port"
    # The plug-in answers once its objects are on the bus.
    for _ in $(seq 400); do
        [ "$(curl -s -o /dev/null -w '%{http_code}' --interface 127.0.0.3 -u admin:admin \
            "http://127.0.0.1:$port/private/p.txt")" = 200 ] && break
        sleep 0.05
    done
}
start "$build" release
port=$(cat "$dir/release.port")
# alice: a second account, whose name the attackers do not guess; bob a
# third.
"$build/bin/dmbus_cli" call UserManagement addUser name=alice password=alice-pass groups= >/dev/null
"$build/bin/dmbus_cli" call UserManagement addUser name=bob password=bob-pass groups= >/dev/null

cat >"$dir/rounds.py" <<'PY'
import asyncio, base64, collections, random, sys, time
port, secs, mode = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
stop = time.monotonic() + secs

def form(password, close=False):
    body = b'username=admin&password=' + password
    return (b'POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n'
            b'Content-Length: %d\r\n%s\r\n' % (len(body), b'Connection: close\r\n' if close else b'')) + body

guess = form(b'wrong')

async def answer(reader):
    head = await reader.readuntil(b'\r\n\r\n')
    length = 0
    for line in head.split(b'\r\n'):
        if line.lower().startswith(b'content-length:'):
            length = int(line.split(b':')[1])
    await reader.readexactly(length)
    return head[9:12].decode(), head

def host_of(source):
    return '::1' if ':' in source else '127.0.0.1'

async def ask(request, source, timeout=60):
    start = time.monotonic()
    try:
        reader, writer = await asyncio.open_connection(host_of(source), port, local_addr=(source, 0))
        writer.write(request)
        status, head = await asyncio.wait_for(answer(reader), timeout)
        writer.close()
    except Exception as e:
        status, head = type(e).__name__, b''
    return status, time.monotonic() - start, head

async def attacker(n, seen, addresses):
    while time.monotonic() < stop:
        try:
            reader, writer = await asyncio.open_connection('127.0.0.1', port, local_addr=(addresses[n % len(addresses)], 0))
            while time.monotonic() < stop:
                writer.write(guess)
                status, head = await answer(reader)
                seen[status] += 1
                if b'connection: close' in head.lower():
                    break
            writer.close()
        except (OSError, asyncio.IncompleteReadError):
            seen['cut'] += 1

def summary(name, probes, target):
    ok = [t for s, t in probes if s == '200']
    print('%s: %d of %d 200, slowest %.3f s (%s)' % (name, len(ok), len(probes),
          max((t for _, t in probes), default=0), target))
    return len(ok), len(probes)

async def spread(count):
    seen = collections.Counter()
    admin = []
    addresses = ['127.0.0.1'] if count == 1 else ['127.0.1.%d' % (i + 1) for i in range(count)]
    basic = (b'GET /private/p.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Basic ' +
             base64.b64encode(b'admin:admin') + b'\r\n\r\n')
    async def probes():
        await asyncio.sleep(1)
        while time.monotonic() < stop:
            for status, t, _ in await asyncio.gather(ask(form(b'admin', True), '127.0.0.2'), ask(basic, '127.0.0.2')):
                admin.append((status, t))
            await asyncio.sleep(1)
    await asyncio.gather(probes(), *(attacker(n, seen, addresses) for n in range(50)))
    print('guessing from %2d address%s: attacker answers %s' % (count, '' if count == 1 else 'es',
                                                               dict(sorted(seen.items()))))
    summary('  admin from 127.0.0.2', admin, 'every one within 3 s')

async def neighbour():
    home = '127.0.0.5'
    status, _, head = await ask(form(b'admin', True), home)
    token = None
    for line in head.split(b'\r\n'):
        if line.lower().startswith(b'set-cookie: tvrdevice='):
            token = line.split(b':', 1)[1].strip().split(b';')[0]
    if status != '200' or not token:
        print('neighbour: the admin got no device token (%s)' % status)
        return
    seen = collections.Counter()
    addresses = [home] + ['127.0.1.%d' % (i + 1) for i in range(50)]
    with_token = []
    async def probes():
        await asyncio.sleep(2)
        for _ in range(10):
            request = form(b'admin', True).replace(b'\r\n\r\n', b'\r\nCookie: ' + token + b'\r\n\r\n', 1)
            status, t, _ = await ask(request, home)
            with_token.append((status, t))
            await asyncio.sleep(1)
        without = await ask(form(b'admin', True), home)
        print('  the admin without the token from %s: %s' % (home, without[0]))
    await asyncio.gather(probes(), *(attacker(n, seen, addresses) for n in range(51)))
    print('neighbour: attacker answers %s' % dict(sorted(seen.items())))
    summary('  the admin with the token from %s' % home, with_token, 'target 10 of 10 within 3 s')

async def waits(kind):
    held = []
    async def hold(n):
        while time.monotonic() < stop:
            try:
                reader, writer = await asyncio.open_connection('127.0.0.1', port, local_addr=('127.0.0.1', 0))
                writer.write(b'GET /api/wait HTTP/1.1\r\nHost: x\r\n\r\n')
                held.append(writer)
                await reader.read()
                writer.close()
            except OSError:
                await asyncio.sleep(0.1)
    async def fire():
        async def one():
            try:
                reader, writer = await asyncio.open_connection('127.0.0.1', port, local_addr=('127.0.0.1', 0))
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
    logins, proxied = [], []
    async def probes():
        await asyncio.sleep(secs * 0.3)
        n = 0
        tasks = []
        async def one(source):
            logins.append((await ask(form(b'admin', True), source, 10))[:2])
        async def other(source):
            proxied.append((await ask(b'GET /live/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n', source, 10))[:2])
        while time.monotonic() < stop - 5:
            source = '127.0.0.%d' % (2 + n % 20)
            n += 1
            tasks += [asyncio.ensure_future(one(source)), asyncio.ensure_future(other(source))]
            await asyncio.sleep(0.2)
        await asyncio.gather(*tasks)
    if kind == 'waits300':
        await asyncio.gather(probes(), *(hold(n) for n in range(300)))
    else:
        await asyncio.gather(probes(), fire())
    a = summary('%s: logins from other addresses' % kind, logins, 'target 95 %')
    b = summary('%s: proxied requests from other addresses' % kind, proxied, 'target 95 %')
    print('%s: shares %.1f %% %.1f %%' % (kind, 100.0 * a[0] / max(1, a[1]), 100.0 * b[0] / max(1, b[1])))

async def rotating(count):
    addresses = ['127.2.%d.%d' % (i // 250, i % 250 + 1) for i in range(count)]
    seen = collections.Counter()
    turn = [0]
    async def one():
        while time.monotonic() < stop:
            source = addresses[turn[0] % len(addresses)]
            turn[0] += 1
            status, _, _ = await ask(form(b'wrong', True), source, 30)
            seen[status] += 1
    await asyncio.gather(*(one() for _ in range(200)))
    print('rotating: %d guesses from %d addresses in turn in %.0f s: %s; checked (401) %d of at most %d'
          % (sum(seen.values()), len(addresses), secs, dict(sorted(seen.items())), seen['401'], len(addresses)))

def form_as(user, password, cookie=None):
    body = b'username=' + user + b'&password=' + password
    return (b'POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n'
            b'Content-Length: %d\r\nConnection: close\r\n%s\r\n' % (
                len(body), b'Cookie: ' + cookie + b'\r\n' if cookie else b'')) + body

def token_of(head):
    for line in head.split(b'\r\n'):
        if line.lower().startswith(b'set-cookie: tvrdevice='):
            return line.split(b':', 1)[1].strip().split(b';')[0]
    return None

def percent(probes):
    return 100.0 * sum(1 for s in probes if s == '200') / max(1, len(probes))

async def fulltable():
    status, _, head = await ask(form_as(b'admin', b'admin'), '127.0.0.5')
    token = token_of(head)
    if status != '200' or not token:
        print('fulltable: the admin got no device token (%s)' % status)
        return
    addresses = (['127.4.%d.%d' % (i // 250, i % 250 + 1) for i in range(1500)] +
                 ['fd00:52:2:%x::1' % (i + 1) for i in range(1500)])
    random.shuffle(addresses)
    addresses[0] = '127.0.0.5'
    started = time.monotonic()
    checked = []  # the times of the admin guesses checked
    seen = collections.Counter()
    turn = [0]
    async def attacker():
        while time.monotonic() < stop:
            n = turn[0]
            turn[0] += 1
            source = addresses[n % len(addresses)]
            # Each address guesses "admin" and another name by turns.
            user = b'admin' if (n + n // len(addresses)) % 2 == 0 else b'user%d' % (n // 2 % 100)
            status, _, _ = await ask(form_as(user, b'wrong'), source, 30)
            seen[status] += 1
            if user == b'admin' and status == '401':
                checked.append(time.monotonic() - started)
    alice, admin = [], []
    async def probes():
        await asyncio.sleep(5)
        n = 0
        while time.monotonic() < stop - 1:
            n += 1
            fresh = '127.0.10.%d' % n if n % 2 else 'fd00:52:a:%x::1' % n
            a, b = await asyncio.gather(ask(form_as(b'alice', b'alice-pass'), fresh, 10),
                                        ask(form_as(b'admin', b'admin', token), '127.0.0.5', 10))
            alice.append(a[0])
            admin.append(b[0])
            await asyncio.sleep(1)
    await asyncio.gather(probes(), *(attacker() for _ in range(200)))
    windows = [sum(1 for t in checked if w * 30 <= t < (w + 1) * 30) for w in range(int(secs // 30))]
    print('fulltable: %d guesses, %s; admin guesses checked per 30 s: %s' % (
        sum(seen.values()), dict(sorted(seen.items())), windows))
    print('fulltable: alice from new addresses %.0f %% of %d (%s), the admin with its token %.0f %% of %d (%s); '
          'admin guesses checked in a later 30 s at most %d (target 65)' % (
              percent(alice), len(alice), dict(collections.Counter(alice)), percent(admin), len(admin),
              dict(collections.Counter(admin)), max(windows[1:] or [0])))

async def tokens300():
    status, _, head = await ask(form_as(b'admin', b'admin'), '127.0.0.5')
    token = token_of(head)
    tokens = []
    for _ in range(300):
        _, _, h = await ask(form_as(b'alice', b'alice-pass'), '127.0.0.6')
        if token_of(h):
            tokens.append(token_of(h))
    failed = collections.Counter()
    for t in tokens:
        failed[(await ask(form_as(b'alice', b'typo', t), '127.0.0.6'))[0]] += 1
    for _ in range(12):
        await ask(form_as(b'admin', b'guess'), '127.0.0.5')
    attacked, fresh = [], []
    for n in range(10):
        attacked.append((await ask(form_as(b'admin', b'admin', token), '127.0.0.5', 10))[0])
        fresh.append((await ask(form_as(b'admin', b'admin', token), '127.0.11.%d' % (n + 1), 10))[0])
        await asyncio.sleep(1)
    print('tokens300: alice %d tokens, each failed once: %s; the admin\'s token from its attacked address '
          '%.0f %% (%s), from new ones %.0f %% (%s) (target 100 %%)' % (
              len(tokens), dict(failed), percent(attacked), dict(collections.Counter(attacked)), percent(fresh),
              dict(collections.Counter(fresh))))

async def issue():
    status, _, head = await ask(form_as(b'admin', b'admin'), '127.0.0.5')
    print((token_of(head) or b'').decode())

async def restarted(token):
    seen = collections.Counter()
    addresses = ['127.0.0.5'] + ['127.0.1.%d' % (i + 1) for i in range(50)]
    probes = []
    async def admin():
        await asyncio.sleep(2)
        for _ in range(10):
            probes.append((await ask(form_as(b'admin', b'admin', token.encode()), '127.0.0.5', 10))[0])
            await asyncio.sleep(1)
        without = await ask(form_as(b'admin', b'admin'), '127.0.0.5', 10)
        print('restart: the admin without the token from 127.0.0.5: %s' % without[0])
    await asyncio.gather(admin(), *(attacker(n, seen, addresses) for n in range(51)))
    print('restart: attacker answers %s; the admin with the token issued before the restart %.0f %% (%s) '
          '(target 100 %%)' % (dict(sorted(seen.items())), percent(probes), dict(collections.Counter(probes))))

def retry_after(head):
    for line in head.split(b'\r\n'):
        if line.lower().startswith(b'retry-after:'):
            return int(line.split(b':')[1])
    return 1

def share(probes):
    return '%d/%d' % (sum(1 for s in probes if s == '200'), len(probes))

async def lost():
    await ask(form_as(b'admin', b'typo'), '127.0.0.5')
    fill = (['127.5.%d.%d' % (i // 250, i % 250 + 1) for i in range(750)] +
            ['fd00:52:5:%x::1' % (i + 1) for i in range(750)])
    gate = asyncio.Semaphore(200)
    async def one(n):
        async with gate:
            for k in range(2):
                await ask(form_as(b'made-up%d-%d' % (n, k), b'wrong'), fill[n], 30)
    async def attacker():
        while time.monotonic() < stop:
            status, _, head = await ask(form_as(b'admin', b'wrong'), '127.0.0.66', 30)
            await asyncio.sleep(retry_after(head) if status == '429' else 0.05)
    usual, fresh = [], []
    async def probes():
        n = 0
        while time.monotonic() < stop - 1:
            n += 1
            a, b = await asyncio.gather(ask(form_as(b'admin', b'admin'), '127.0.0.5', 10),
                                        ask(form_as(b'admin', b'admin'), '127.0.12.%d' % n, 10))
            usual.append(a[0])
            fresh.append(b[0])
            await asyncio.sleep(1)
    await asyncio.gather(probes(), attacker(), *(one(n) for n in range(len(fill))))
    print('lost: admin usual %s, fresh %s (target 95 %%; usual %s, fresh %s)' % (
        share(usual), share(fresh), dict(collections.Counter(usual)), dict(collections.Counter(fresh))))
    print('figure lost-usual %.1f' % percent(usual))
    print('figure lost-fresh %.1f' % percent(fresh))

async def burst():
    checked = []
    started = time.monotonic()
    async def guesser(source):
        while time.monotonic() < stop:
            status, _, head = await ask(form_as(b'admin', b'wrong'), source, 30)
            if status == '401':
                checked.append(time.monotonic() - started)
            elif status in ('429', '503'):
                await asyncio.sleep(min(retry_after(head), max(0, stop - time.monotonic())))
    await asyncio.gather(*(guesser('127.0.13.%d' % (i + 1)) for i in range(80)))
    checked.sort()
    most, last = 0, 0
    for first in range(len(checked)):
        while last < len(checked) and checked[last] < checked[first] + 30:
            last += 1
        most = max(most, last - first)
    print('burst: most checks of one name in a 30 s window %d (target at most 65; %d in %.0f s)' % (
        most, len(checked), secs))
    print('figure burst %d' % most)

async def rightflood():
    status, _, head = await ask(form_as(b'admin', b'admin'), '127.0.0.5')
    token = token_of(head)
    if status != '200' or not token:
        print('rightflood: the admin got no device token (%s)' % status)
        return
    seen = collections.Counter()
    async def flood(source):
        while time.monotonic() < stop:
            status, _, _ = await ask(form_as(b'alice', b'alice-pass'), source, 30)
            seen[status] += 1
    admin, bob = [], []
    async def probes():
        await asyncio.sleep(2)
        n = 0
        while time.monotonic() < stop - 1:
            n += 1
            a, b = await asyncio.gather(ask(form_as(b'admin', b'admin', token), '127.0.14.%d' % n, 10),
                                        ask(form_as(b'bob', b'bob-pass'), '127.0.15.%d' % n, 10))
            admin.append(a[0])
            bob.append(b[0])
            await asyncio.sleep(1)
    await asyncio.gather(probes(), *(flood('127.0.16.%d' % (i % 16 + 1)) for i in range(128)))
    print('rightflood: admin with token %s, bob %s (target 95 %%); alice\'s flood %s' % (
        share(admin), share(bob), dict(sorted(seen.items()))))
    print('figure rightflood-admin %.1f' % percent(admin))
    print('figure rightflood-bob %.1f' % percent(bob))

if mode == 'lost':
    asyncio.run(lost())
elif mode == 'burst':
    asyncio.run(burst())
elif mode == 'rightflood':
    asyncio.run(rightflood())
elif mode == 'fulltable':
    asyncio.run(fulltable())
elif mode == 'tokens300':
    asyncio.run(tokens300())
elif mode == 'issue':
    asyncio.run(issue())
elif mode == 'restart':
    asyncio.run(restarted(sys.argv[4]))
elif mode.startswith('spread'):
    asyncio.run(spread(int(mode[6:])))
elif mode == 'neighbour':
    asyncio.run(neighbour())
elif mode in ('waits300', 'fireforget'):
    asyncio.run(waits(mode))
else:
    asyncio.run(rotating(int(mode[8:] or 10000)))
PY

echo "-- load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $rounds; do
    case $round in
    spread*)
        taskset -c "${cpus[1]}" python3 "$dir/rounds.py" "$port" "$secs" "$round"
        ;;
    neighbour | waits300 | fireforget)
        for rep in $(seq "$reps"); do
            taskset -c "${cpus[1]},${cpus[3]}" python3 "$dir/rounds.py" "$port" 30 "$round" | sed "s/\$/ (round $rep, load $(cut -d' ' -f1 /proc/loadavg))/"
            sleep 2
        done
        ;;
    fulltable | tokens300 | restart | lost | burst | rightflood)
        for rep in $(seq "$reps"); do
            for b in "$build" ${baseBuild:+"$baseBuild"}; do
                name=$([ "$b" = "$build" ] && echo this || echo base)
                rm -rf "$dir/keys" "$dir/keys-base"
                start "$b" "$round$rep$name"
                p=$(cat "$dir/$round$rep$name.port")
                args=()
                if [ "$round" = restart ]; then
                    token=$(taskset -c "${cpus[3]}" python3 "$dir/rounds.py" "$p" 5 issue)
                    kill "${pids[-1]}"
                    wait "${pids[-1]}" 2>/dev/null || true
                    start "$b" "$round$rep${name}2"
                    p=$(cat "$dir/$round$rep${name}2.port")
                    args=("$token")
                fi
                roundSecs=$(case $round in fulltable | burst) echo 65 ;; *) echo 30 ;; esac)
                taskset -c "${cpus[1]},${cpus[3]}" python3 "$dir/rounds.py" "$p" "$roundSecs" "$round" "${args[@]}" |
                    sed "s/^figure /figure $name /" | tee -a "$dir/figures" | grep -v '^figure ' |
                    sed "s/\$/ ($name tree, round $rep, load $(cut -d' ' -f1 /proc/loadavg))/"
                kill "${pids[-1]}"
                wait "${pids[-1]}" 2>/dev/null || true
            done
        done
        ;;
    rotating*)
        for rep in $(seq "$reps"); do
            start "$asan" "asan$rep"
            taskset -c "${cpus[1]}" python3 "$dir/rounds.py" "$(cat "$dir/asan$rep.port")" 20 "$round" |
                sed "s/\$/ (round $rep, load $(cut -d' ' -f1 /proc/loadavg))/"
            kill "${pids[-1]}"
            wait "${pids[-1]}" 2>/dev/null || true
            if grep -q 'Sanitizer' "$dir/asan$rep.log"; then
                echo "rotating: a sanitizer report:"
                grep -A20 'Sanitizer' "$dir/asan$rep.log" | head -40
            else
                echo "rotating: no sanitizer report"
            fi
        done
        ;;
    esac
done
# The medians of the rounds that give figures, by tree.
if [ -s "$dir/figures" ]; then
    python3 - "$dir/figures" <<'PY'
import collections, statistics, sys
values = collections.defaultdict(list)
for line in open(sys.argv[1]):
    if not line.startswith('figure '):
        continue
    _, tree, name, value = line.split()
    values[(name, tree)].append(float(value))
for (name, tree), v in sorted(values.items()):
    print('median %s (%s tree, %d rounds): %g' % (name, tree, len(v), statistics.median(v)))
PY
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
