// The example server run as a program: static files, multipart uploads
// answered with their MD5, a proxied prefix, its limits and its stop.
#include "loop.h"
#include "target.h"
#include "tvrhttpd_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

namespace {

class Tvrhttpd : public TvrhttpdTest {
protected:
    ClientResult fetch(const std::vector<std::string>& args, const std::string& input = {})
    {
        return runClient(loop, curl(args), 210000, input);
    }
};

std::string md5sum(Loop& loop, const std::string& path)
{
    return runClient(loop, {"md5sum", path}).out.substr(0, 32);
}

TEST_F(Tvrhttpd, UploadsAreStoredAndAnsweredWithTheirMD5)
{
    start();
    struct Case {
        const char* name;
        size_t size;
    };
    const Case cases[] = {{"empty.bin", 0}, {"one.bin", 1}, {"big.bin", 64u << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = std::string("/tmp/src-") + c.name;
        writeFile(src, patternBytes(c.size, static_cast<unsigned>(c.size)));
        std::string sum = md5sum(loop, src);
        // The sanitized build on a loaded machine takes its time with 64 MiB.
        auto r = fetch({"--max-time", "200", "-F", "comment=a form field", "-F",
                        std::string("file=@") + src + ";filename=" + c.name, url("/upload")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, sum + "  " + c.name + "\n");
        EXPECT_EQ(md5sum(loop, std::string("/tmp/up/") + c.name), sum);
    }
    // Two files in one body.
    auto r = fetch({"-F", "a=@/tmp/src-one.bin;filename=a.bin", "-F", "b=@/tmp/src-empty.bin;filename=b.bin",
                    url("/upload")});
    EXPECT_EQ(r.out, md5sum(loop, "/tmp/src-one.bin") + "  a.bin\n" + md5sum(loop, "/tmp/src-empty.bin") + "  b.bin\n");
    EXPECT_TRUE(stop());
}

TEST_F(Tvrhttpd, UploadNamesCannotLeaveTheDirectoryAndBadBodiesAreRefused)
{
    start();
    writeFile("/tmp/src", "data");
    struct Case {
        std::vector<std::string> args;
        std::string out;   // the answer's start
        const char* file;  // where the file lands, nullptr for nowhere
    };
    const Case cases[] = {
        {{"-F", "f=@/tmp/src;filename=../../etc/evil"}, "8d777f385d3dfec8815d20f7496026dc  evil\n", "/tmp/up/evil"},
        {{"-F", "f=@/tmp/src;filename=.hidden"}, "bad multipart body or file name\n", nullptr},
        {{"--data-binary", "not multipart"}, "a multipart body is expected\n", nullptr},
        {{"-X", "GET"}, "POST a multipart body here\n", nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(url("/upload"));
        auto r = fetch(args);
        EXPECT_EQ(r.out, c.out) << c.args.back();
    }
    EXPECT_EQ(readFile("/tmp/up/evil"), "data");
    struct stat st{};
    EXPECT_NE(stat("/etc/evil", &st), 0);
    EXPECT_EQ(runClient(loop, {"sh", "-c", "ls -A /tmp/up | grep -c upload-"}).out, "0\n") << "temporary files are gone";
    EXPECT_TRUE(stop());
}

std::string listing(Loop& loop, const std::string& dir)
{
    return runClient(loop, {"sh", "-c", "ls -A " + dir + " | tr '\\n' ' '"}).out;
}

// A body refused on the way leaves none of its files, not even those of the
// parts before the one refused, and replaces no file already there.
TEST_F(Tvrhttpd, RefusedUploadsLeaveNothing)
{
    start({"--max-body", "100000"});
    writeFile("/tmp/src", "data");
    writeFile("/tmp/up/kept.bin", "old");
    // 1,001 file parts: the last one is refused.
    std::string many;
    for (int i = 0; i < 1001; ++i)
        many += "--b\r\nContent-Disposition: form-data; name=f; filename=f" + std::to_string(i) +
                "\r\n\r\nx\r\n";
    many += "--b--\r\n";
    writeFile("/tmp/many", many);
    writeFile("/tmp/big", std::string(150000, 'x'));
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"-F", "a=@/tmp/src;filename=kept.bin", "-F", "b=@/tmp/src;filename=.hidden"}, 400},
        {{"-H", "Content-Type: multipart/form-data; boundary=b", "--data-binary", "@/tmp/many"}, 400},
        // Over the body limit, declared or chunked.
        {{"-F", "a=@/tmp/src;filename=kept.bin", "-F", "big=</tmp/big"}, 413},
        {{"-H", "Transfer-Encoding: chunked", "-F", "a=@/tmp/src;filename=kept.bin", "-F", "big=</tmp/big"}, 413},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(url("/upload"));
        auto r = fetch(args);
        EXPECT_EQ(r.out, std::to_string(c.status)) << c.args.back().substr(0, 60) << r.err;
        EXPECT_EQ(listing(loop, "/tmp/up"), "kept.bin ");
        EXPECT_EQ(readFile("/tmp/up/kept.bin"), "old");
    }
    EXPECT_TRUE(stop());
}

// A client that goes away in the middle of its body: the file it completed
// and the one it was sending are both removed.
TEST_F(Tvrhttpd, CutUploadLeavesNothing)
{
    start();
    const char* cut = R"(
import os, socket, sys, time
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
part = lambda n: b'--b\r\nContent-Disposition: form-data; name=f; filename=' + n + b'\r\n\r\n'
body = part(b'one.bin') + b'1' * 100000 + b'\r\n' + part(b'two.bin') + b'2' * 100000
s.sendall(b'POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n'
          b'Content-Length: 10000000\r\n\r\n' + body)
# Both files are being stored before the connection goes.
deadline = time.time() + 60
while time.time() < deadline:
    names = [n for n in os.listdir('/tmp/up') if n.startswith('.upload-')]
    if len(names) == 2 and all(os.path.getsize('/tmp/up/' + n) > 0 for n in names):
        break
    time.sleep(0.01)
print(len(names))
s.close()
)";
    auto r = runClient(loop, {"/usr/bin/python3", "-c", cut, port}, 90000);
    EXPECT_EQ(r.out, "2\n") << r.err;
    EXPECT_TRUE(loop.until([&] { return listing(loop, "/tmp/up").empty(); }, 20000)) << listing(loop, "/tmp/up");
    EXPECT_TRUE(stop());
}

TEST_F(Tvrhttpd, ServesFilesAndForwardsItsProxyPrefix)
{
    Target target(loop);
    start({"-p", "/api=127.0.0.1:" + target.port});
    auto r = fetch({"-w", "|%{http_code}", url("/hello.txt")});
    EXPECT_EQ(r.out, "Hello, world!|200");
    r = fetch({"-I", url("/hello.txt")});
    EXPECT_NE(r.out.find("Content-Length: 13\r\n"), std::string::npos) << r.out;
    r = fetch({"-w", "|%{http_code}", "-X", "DELETE", url("/hello.txt")});
    EXPECT_NE(r.out.find("|405"), std::string::npos);
    r = fetch({"--path-as-is", "-w", "|%{http_code}", url("/../../etc/passwd")});
    EXPECT_NE(r.out.find("|400"), std::string::npos);
    // The prefix covers its own segments only, in any spelling; the target
    // gets the path that was matched.
    const std::pair<const char*, const char*> routed[] = {
        {"/api/fine", "target saw GET /api/fine"},
        {"/api", "target saw GET /api"},
        {"//api/./x/../fine", "target saw GET /api/fine"},
        {"/%61pi%2Ffine", "target saw GET /api/fine"},
        {"/apiX/fine", "404"},
        {"/x/../apiX", "404"},
        // What the static side would refuse, or a target might decode again.
        {"/api/%c0%ae%c0%ae/x", "400"},
        {"/api/%ff", "400"},
        {"/api/%252e%252e/x", "400"},
        {"/api/%2500", "400"},
    };
    for (auto [path, answer] : routed) {
        r = fetch({"--path-as-is", "-s", "-o", "/tmp/routed", "-w", "%{http_code}", url(path)});
        EXPECT_EQ(r.out == "200" ? readFile("/tmp/routed") : r.out, answer) << path;
    }
    EXPECT_EQ(target.requests().size(), 4u);
    EXPECT_TRUE(stop());
}

// A file over 4 GiB (sparse: a hole, then a mark at its end) goes out whole
// with its length, on a 32-bit target too: sizes and offsets are 64 bits.
// Range is not consulted: the whole file is the answer.
TEST_F(Tvrhttpd, AFileOver4GiBGoesOutWholeWithItsLength)
{
    const off_t size = (off_t{5} << 30) + 13;
    int fd = open("/tmp/www/big.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "the last part", 13, size - 13), 13);
    close(fd);
    start();
    auto r = fetch({"-s", "-I", url("/big.bin")});
    EXPECT_NE(r.out.find("Content-Length: 5368709133\r\n"), std::string::npos) << r.out;
    // The count of what arrived; the wait is a safety net for a slow machine.
    r = runClient(loop,
                  {"curl", "-sS", "-H", "Range: bytes=4294967296-", "-o", "/dev/null", "-w",
                   "%{http_code}|%{size_download}", url("/big.bin")},
                  600000);
    EXPECT_EQ(r.out, "200|5368709133") << r.err;
    EXPECT_TRUE(stop());
}

TEST_F(Tvrhttpd, LimitsHaveDefaultsAndOptions)
{
    auto help = runClient(loop, {TVRHTTPD_PATH, "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"(default 512)", "(default 20000)", "(default 30000)", "(default 10000)",
                             "(default 60000)", "(default 65536)", "(default 262144)", "(default 134217728)",
                             "(default 64)", "(default 25)"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    EXPECT_EQ(runClient(loop, {TVRHTTPD_PATH, "--max-head", "10"}).status, 2);
    EXPECT_EQ(runClient(loop, {TVRHTTPD_PATH, "--idle-timeout", "-1"}).status, 2);
    EXPECT_EQ(runClient(loop, {TVRHTTPD_PATH, "--write-idle-timeout", "0"}).status, 2);
    EXPECT_EQ(runClient(loop, {TVRHTTPD_PATH, "--proxy-timeout", "x"}).status, 2);

    start({"--max-head", "1024", "--header-timeout", "300"});
    // A head over the limit.
    auto r = fetch({"-w", "|%{http_code}", "-H", "X-Big: " + std::string(2000, 'b'), url("/hello.txt")});
    EXPECT_NE(r.out.find("|431"), std::string::npos) << r.out;
    // A head that never ends is dropped after the header timeout (the
    // client's wait is a safety net, far longer).
    const char* slow = R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(b'GET /hello.txt HTTP/1.1\r\nHost: x\r\n')
print(s.recv(100))
)";
    r = runClient(loop, {"/usr/bin/python3", "-c", slow, port}, 120000);
    EXPECT_EQ(r.out, "b''\n") << r.err;
    EXPECT_TRUE(stop());
}

// At a small connection limit: slow bodies and exchanges waiting on a
// silent target fill the server; fresh clients are served, a waiting
// exchange past its share is answered 503 at once, and a slow download
// that reads all along ends whole.
TEST_F(Tvrhttpd, SlowBodiesAndWaitsDoNotFillTheServer)
{
    writeFile("/tmp/www/big.bin", patternBytes(2 << 20, 7));
    const char* silent = R"(
import socket, sys, time
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(64)
print(s.getsockname()[1], flush=True)
held = []
while True:
    held.append(s.accept()[0])
)";
    Child target({"python3", "-c", silent});
    ASSERT_TRUE(loop.until([&] { return target.poll() || target.out.find('\n') != std::string::npos; }, 20000));
    std::string targetPort = target.out.substr(0, target.out.find('\n'));
    // A share of 5 of the 8 connections: one for login checks, four for
    // proxied exchanges, all of them for one address.
    start({"--max-connections", "8", "--wait-share", "63", "--address-wait-share", "100", "-p",
           "/api=127.0.0.1:" + targetPort});
    const char* clients = R"(
import hashlib, socket, sys, time
port = int(sys.argv[1])
def connect():
    return socket.create_connection(('127.0.0.1', port))
def answer(s):
    s.settimeout(60)
    data = b''
    while b'\r\n\r\n' not in data:
        more = s.recv(4096)
        if not more:
            break
        data += more
    return data[9:12].decode() if len(data) >= 12 else 'cut'
# A download that reads 8 KiB every 50 ms all along.
dl = socket.socket()
dl.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
dl.connect(('127.0.0.1', port))
dl.sendall(b'GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n')
dl.setblocking(False)
got = b''
def pace():
    global got
    try:
        got += dl.recv(8192)
    except BlockingIOError:
        pass
# Four exchanges wait on the silent target (the proxied exchanges' room).
waits = []
for i in range(4):
    w = connect()
    w.sendall(b'GET /api/wait HTTP/1.1\r\nHost: x\r\n\r\n')
    waits.append(w)
    time.sleep(0.05)
    pace()
# A fifth gets 503 at once.
extra = connect()
extra.sendall(b'GET /api/wait HTTP/1.1\r\nHost: x\r\n\r\n')
print('over the share', answer(extra))
# Slow bodies take every other place, and more come.
bodies = []
for i in range(12):
    b = connect()
    b.sendall(b'POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n'
              b'Content-Length: 100000\r\n\r\n-')
    bodies.append(b)
    pace()
served = 0
for i in range(10):
    for _ in range(30):
        time.sleep(0.05)
        pace()
    c = connect()
    c.sendall(b'GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
    c.settimeout(0.05)
    status = None
    deadline = time.time() + 60
    data = b''
    while time.time() < deadline and b'\r\n\r\n' not in data:
        pace()
        try:
            more = c.recv(4096)
            if not more:
                break
            data += more
        except socket.timeout:
            pass
    served += data[9:12] == b'200'
print('fresh clients served', served)
dl.setblocking(True)
dl.settimeout(60)
while True:
    head, sep, body = got.partition(b'\r\n\r\n')
    if sep and len(body) >= 2 << 20:
        break
    more = dl.recv(65536)
    if not more:
        break
    got += more
head, sep, body = got.partition(b'\r\n\r\n')
print('download', head[9:12].decode(), len(body), hashlib.md5(body).hexdigest())
)";
    auto r = runClient(loop, {"python3", "-c", clients, port}, 300000);
    std::string sum = md5sum(loop, "/tmp/www/big.bin");
    EXPECT_EQ(r.out, "over the share 503\nfresh clients served 10\ndownload 200 2097152 " + sum + "\n") << r.err;
    target.kill();
    EXPECT_TRUE(stop());
}

TEST_F(Tvrhttpd, StopFinishesAnUploadInProgress)
{
    start();
    writeFile("/tmp/src-stop", patternBytes(4 << 20, 9));
    std::string sum = md5sum(loop, "/tmp/src-stop");
    Child upload(curl({"--limit-rate", "8M", "-F", "f=@/tmp/src-stop;filename=stop.bin", url("/upload")}));
    // The stop comes once the file is being stored.
    EXPECT_TRUE(loop.until(
        [&] {
            for (const auto& e : std::filesystem::directory_iterator("/tmp/up"))
                if (e.path().filename().string().rfind(".upload-", 0) == 0 && e.file_size() > 0)
                    return true;
            return false;
        },
        20000));
    kill(server->pid, SIGTERM);
    EXPECT_TRUE(loop.until([&] { return upload.poll(); }, 30000));
    EXPECT_EQ(upload.out, sum + "  stop.bin\n") << upload.err;
    EXPECT_TRUE(loop.until([&] { return server->poll(); }, 15000));
    EXPECT_EQ(server->status, 0);
    EXPECT_NE(server->out.find("stopped\n"), std::string::npos);
}

}  // namespace
