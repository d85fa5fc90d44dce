// The example server's connections per client address, as clients behind
// one address meet them: a steady download outlasts the stalled bodies of
// its own address, an IPv6 client is its /64 and an IPv4 client reaching an
// IPv6 socket is its IPv4 address. The tests run in a network namespace of
// their own, with IPv6 addresses of two /64s on its loopback.
#include "tvrhttpd_fixture.h"

#include <sched.h>

namespace {

class Shares : public TvrhttpdTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "a network namespace of the test's own";
        ASSERT_EQ(system("ip link set lo up && "
                         "ip -6 addr add 2001:db8:1:1::1/64 dev lo nodad && "
                         "ip -6 addr add 2001:db8:1:1::2/64 dev lo nodad && "
                         "ip -6 addr add 2001:db8:1:1::3/64 dev lo nodad && "
                         "ip -6 addr add 2001:db8:1:2::1/64 dev lo nodad"),
                  0);
        TvrhttpdTest::SetUp();
    }
};

// One address at its share of four: a download its client reads steadily,
// and request bodies that stall after their first byte, newcomers coming
// all the while, so that the address's other connections are younger than
// a second most of the time. Every newcomer takes a stalled body's place
// (answered 408), never the download's, which ends whole.
TEST_F(Shares, ASteadyDownloadOutlastsTheStalledBodiesOfItsAddress)
{
    writeFile("/tmp/www/big.bin", patternBytes(2 << 20, 5));
    start({"--max-address-connections", "4"});
    const char* clients = R"(
import hashlib, select, socket, sys, time
port, size = int(sys.argv[1]), int(sys.argv[2])
src = ('127.0.0.5', 0)
def connect(buf=None):
    s = socket.socket()
    if buf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buf)
    s.bind(src)
    s.connect(('127.0.0.1', port))
    return s
dl = connect(16384)
dl.sendall(b'GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n')
dl.setblocking(False)
got = bytearray()
state = {'cut': False, 'tick': 0.0}
def complete():
    head, sep, body = bytes(got).partition(b'\r\n\r\n')
    return sep and len(body) >= size
def pace():
    # 4 KiB every 10 ms: a client on a steady link.
    now = time.monotonic()
    if state['cut'] or complete() or now - state['tick'] < 0.01:
        return
    state['tick'] = now
    try:
        more = dl.recv(4096)
        if not more:
            state['cut'] = True
        got.extend(more)
    except BlockingIOError:
        pass
    except OSError:
        state['cut'] = True
def body():
    b = connect()
    b.sendall(b'POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n'
              b'Content-Length: 100000\r\n\r\n-')
    return b
def answer(b):
    b.settimeout(30)
    data = b''
    try:
        while True:
            more = b.recv(4096)
            if not more:
                break
            data += more
    except OSError:
        pass
    b.close()
    return data[9:12].decode() if len(data) >= 12 else 'none'
bodies = [body() for _ in range(3)]
newcomers, answers = 0, {}
deadline = time.monotonic() + 240
while not state['cut'] and not complete() and time.monotonic() < deadline:
    # Newcomers keep coming: four more than the share at most at a time.
    if len(bodies) < 8:
        bodies.append(body())
        newcomers += 1
    pace()
    for b in select.select(bodies, [], [], 0.005)[0]:
        bodies.remove(b)
        status = answer(b)
        answers[status] = answers.get(status, 0) + 1
head, sep, rest = bytes(got).partition(b'\r\n\r\n')
print('download', 'cut' if state['cut'] else head[9:12].decode(), len(rest), hashlib.md5(rest).hexdigest())
print('bodies gone', sorted(answers))
print('many newcomers', newcomers > 20)
)";
    auto r = runClient(loop, {"python3", "-c", clients, port, std::to_string(2 << 20)}, 300000);
    std::string sum = runClient(loop, {"md5sum", "/tmp/www/big.bin"}).out.substr(0, 32);
    EXPECT_EQ(r.out, "download 200 2097152 " + sum + "\nbodies gone ['408']\nmany newcomers True\n")
        << r.err << (server->poll(), server->err.substr(0, 20000));
    EXPECT_TRUE(stop()) << server->out << server->err.substr(0, 4000);
}

// An IPv6 client is its /64: two addresses of one /64 share its two
// connections, another /64 has its own. An IPv4 client that reaches the
// IPv6 socket (an IPv4-mapped peer) is its IPv4 address, not the /64 all
// such peers share. Each holds its places with exchanges that wait on a
// silent proxied target (they never give way); a newcomer past the share is
// answered 503 at once.
TEST_F(Shares, AnIPv6ClientIsItsSlash64AndAMappedOneItsIPv4Address)
{
    // A target that takes each request and never answers; it counts them.
    const char* silent = R"(
import socket, threading
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(64)
print(s.getsockname()[1], flush=True)
def take(c):
    data = b''
    while b'\r\n\r\n' not in data:
        more = c.recv(4096)
        if not more:
            return
        data += more
    with open('/tmp/silent.log', 'a') as f:
        f.write('request\n')
    c.recv(1)
while True:
    threading.Thread(target=take, args=(s.accept()[0],), daemon=True).start()
)";
    Child target({"python3", "-c", silent});
    ASSERT_TRUE(loop.until([&] { return target.poll() || target.out.find('\n') != std::string::npos; }, 60000));
    std::string targetPort = target.out.substr(0, target.out.find('\n'));
    start({"--max-address-connections", "2", "-p", "/api=127.0.0.1:" + targetPort, "-v", "300"}, ":::0");
    const char* clients = R"(
import socket, sys
port = int(sys.argv[1])
held = []
def connect(src):
    family = socket.AF_INET6 if ':' in src else socket.AF_INET
    s = socket.socket(family)
    s.bind((src, 0))
    s.connect(('::1' if family == socket.AF_INET6 else '127.0.0.1', port))
    return s
def hold(src):
    s = connect(src)
    s.sendall(b'GET /api/silent HTTP/1.1\r\nHost: x\r\n\r\n')
    held.append(s)
def status(src):
    s = connect(src)
    s.sendall(b'GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
    s.settimeout(60)
    data = b''
    while True:
        more = s.recv(4096)
        if not more:
            break
        data += more
    s.close()
    return data[9:12].decode()
def waiting(n):
    # The held exchanges reached the target: they wait on it now.
    import os, time
    for _ in range(6000):
        if os.path.exists('/tmp/silent.log') and len(open('/tmp/silent.log').read().split()) >= n:
            return True
        time.sleep(0.01)
    return False
hold('2001:db8:1:1::1')
hold('2001:db8:1:1::2')
print('one /64 holds two', waiting(2))
print('same /64', status('2001:db8:1:1::3'))
print('other /64', status('2001:db8:1:2::1'))
hold('127.0.0.7')
hold('127.0.0.7')
print('mapped holds two', waiting(4))
print('same IPv4', status('127.0.0.7'))
print('other IPv4', status('127.0.0.8'))
)";
    auto r = runClient(loop, {"python3", "-c", clients, port}, 120000);
    EXPECT_EQ(r.out, "one /64 holds two True\nsame /64 503\nother /64 200\n"
                     "mapped holds two True\nsame IPv4 503\nother IPv4 200\n")
        << r.err << (server->poll(), server->err);
    target.kill();
    EXPECT_TRUE(stop()) << server->out << server->err.substr(0, 4000);
}

}  // namespace
