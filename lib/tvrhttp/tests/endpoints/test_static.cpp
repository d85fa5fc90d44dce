// Static files: confinement to the root, index pages, compressed variants,
// content types, large files by sendfile and by reads, HEAD, empty files,
// requests with bodies and clients that go away.
#include "server.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

bool failSendfile = false;
// Every call takes all it is given at once, as from a reader faster than
// any: only the writer's own bound ends a write event.
bool swallowSendfile = false;
size_t swallowed = 0;
size_t largestCall = 0;
// The connection breaks in the middle of a call: the call returns what went
// before, and the kernel raises SIGPIPE.
bool breakInSendfile = false;
// The unsent bound (TCP_NOTSENT_LOWAT) of the socket at each call.
std::vector<int> unsentBounds;
// Reads of files by position (small replies, kept files).
size_t preads = 0;
// The look-up's calls for one path made to fail ("open" or "realpath"),
// with this errno.
std::string faultCall, faultPath;
int faultErrno = 0;

bool faulty(const char* call, const char* path)
{
    if (faultCall != call || !path || faultPath != path)
        return false;
    errno = faultErrno;
    return true;
}

}  // namespace

// The library's open, which a 32-bit target with _FILE_OFFSET_BITS=64
// calls as open64 (the name this definition takes there, as pread's).
extern "C" int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (faulty("open", path))
        return -1;
    using real_t = int (*)(const char*, int, ...);
    static auto real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "open64"));
    return real(path, flags, mode);
}

extern "C" char* realpath(const char* __restrict path, char* __restrict resolved) noexcept
{
    if (faulty("realpath", path))
        return nullptr;
    using real_t = char* (*) (const char*, char*);
    static auto real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "realpath"));
    return real(path, resolved);
}

// Both stand in for the C library's calls with a 64-bit off_t, which on a
// 32-bit target with _FILE_OFFSET_BITS=64 are its pread64 and sendfile64
// (the names these definitions take there): the plain names would take a
// 32-bit offset. On 64-bit targets the two names are one call.
extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset)
{
    ++preads;
    using real_t = ssize_t (*)(int, void*, size_t, off_t);
    static auto real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "pread64"));
    return real(fd, buf, count, offset);
}

// The library's sendfile, made to fail, swallow or break on demand.
extern "C" ssize_t sendfile(int out, int in, off_t* offset, size_t count)
{
    int bound = 0;
    socklen_t len = sizeof bound;
    if (getsockopt(out, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bound, &len) == 0)
        unsentBounds.push_back(bound);
    if (failSendfile) {
        errno = EINVAL;
        return -1;
    }
    using real_t = ssize_t (*)(int, int, off_t*, size_t);
    static auto real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "sendfile64"));
    if (swallowSendfile) {
        // A byte of it reaches the socket, as the body follows its head.
        off_t at = *offset;
        if (real(out, in, &at, 1) < 0)
            return -1;
        *offset += static_cast<off_t>(count);
        swallowed += count;
        largestCall = std::max(largestCall, count);
        return static_cast<ssize_t>(count);
    }
    if (breakInSendfile && count > 1) {
        ssize_t n = real(out, in, offset, count / 2);
        raise(SIGPIPE);
        return n;
    }
    return real(out, in, offset, count);
}

namespace {

const std::string root = "/tmp/www";

class Static : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(system("rm -rf /tmp/www /tmp/www2 && mkdir -p /tmp/www/dir /tmp/www/noindex /tmp/www/idx/index.html "
                         "/tmp/www2"),
                  0);
        writeFile(root + "/index.html", "<h1>root index</h1>\n");
        writeFile(root + "/dir/index.html", "<h1>dir index</h1>\n");
        writeFile(root + "/app.js", std::string(2000, 'j'));
        ASSERT_EQ(system("gzip -k -9 /tmp/www/app.js && cp /tmp/www/app.js.gz /tmp/www/only.js.gz"), 0);
        writeFile(root + "/data.json", "{}");
        writeFile(root + "/page.html", "<p>page</p>");
        writeFile(root + "/logo.PNG", "png");
        writeFile(root + "/photo.jpeg", "jpeg");
        writeFile(root + "/file.txt", "the text file\n");
        writeFile(root + "/README", "readme");
        writeFile(root + "/caf\xc3\xa9.html", "utf-8 name");
        writeFile(root + "/\xe6\x97\xa5\xf0\x9f\x93\x84", "utf-8 name");
        writeFile(root + "/empty.css", "");
        writeFile("/tmp/www2/secret", "secret of the sibling\n");
        ASSERT_EQ(symlink("file.txt", "/tmp/www/link-in"), 0);
        ASSERT_EQ(symlink("/tmp/www2/secret", "/tmp/www/link-out"), 0);
        ASSERT_EQ(mkfifo("/tmp/www/fifo", 0644), 0);
        server = std::make_unique<TestServer>(loop);
        server->onRequest = [](http_request_t* rq, http_reply_t* rp) {
            if (http_serverRequestSendFile(rq, rp, root.c_str()) != 0 && http_replyState(rp) == HTTP_MSG_INIT)
                return -1;
            return 0;
        };
        server->onBody = [](http_request_t* rq, http_reply_t*, FILE*) { return http_requestBodyDiscard(rq) < 0 ? 0 : 0; };
        fds = openFds();
    }
    void TearDown() override
    {
        failSendfile = swallowSendfile = breakInSendfile = false;
        faultCall.clear();
        expectQuiet(*server, fds);
        server.reset();
    }

    // Status, headers and body of one request by curl.
    ClientResult get(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"-i", "--path-as-is"};
        all.insert(all.end(), args.begin(), args.end());
        return runClient(loop, curl(all));
    }

    Loop loop;
    TraceLog trace;
    std::unique_ptr<TestServer> server;
    int fds = 0;
};

std::string bodyOf(const std::string& reply)
{
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

int statusOf(const std::string& reply)
{
    return reply.size() > 12 ? atoi(reply.c_str() + 9) : 0;
}

TEST_F(Static, PathsOutsideTheRootAreNotServed)
{
    struct Case {
        std::string path;
        int status;
        bool outOfRootTrace;
    };
    const Case cases[] = {
        {"/../www2/secret", 400, false},
        {"/%2e%2e/www2/secret", 400, false},
        {"/..%2fwww2/secret", 400, false},
        {"/../../etc/passwd", 400, false},
        {"/dir/../../www2/secret", 400, false},
        {"/link-out", 404, true},
        {"/../www-not-there", 400, false},
        {"/%0Afoo", 400, false},
        {"/x%7F", 400, false},
        {"/caf%C3", 400, false},        // cut sequence
        {"/caf%C3%A9%A9", 400, false},  // stray continuation byte
        {"/%C0%AF", 400, false},        // overlong '/'
        {"/%ED%A0%80", 400, false},     // surrogate
        {"/%F4%90%80%80", 400, false},  // above U+10FFFF
        {"/%FF", 400, false},
        {"/caf%C3%A9-absent", 404, false},
        {"/fifo", 404, false},
        {"/idx/", 404, false},
        {"/" + std::string(5000, 'a'), 414, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        trace.clear();
        auto r = get({server->url(c.path)});
        EXPECT_EQ(statusOf(r.out), c.status) << r.out << r.err;
        EXPECT_EQ(r.out.find("secret"), std::string::npos);
        EXPECT_EQ(r.out.find("root:"), std::string::npos);
        EXPECT_EQ(trace.has("trying to access a file out of the root dir"), c.outOfRootTrace);
    }
    auto r = get({server->url("/link-in")});
    EXPECT_EQ(statusOf(r.out), 200);
    EXPECT_EQ(bodyOf(r.out), "the text file\n");
    // Valid UTF-8 names are served, raw or escaped.
    for (const char* name : {"/caf\xc3\xa9.html", "/caf%C3%A9.html", "/%E6%97%A5%F0%9F%93%84"}) {
        r = get({server->url(name)});
        EXPECT_EQ(statusOf(r.out), 200) << name;
        EXPECT_EQ(bodyOf(r.out), "utf-8 name") << name;
    }
    trace.clear();
    EXPECT_EQ(statusOf(get({server->url("/fifo")}).out), 404);
    EXPECT_TRUE(trace.has("unable to find file /tmp/www/fifo", "http-server"));
}

// Whatever call fails to reach a file (its stat, resolving it, opening
// it), one failure gives one answer: not there 404, not allowed 403,
// anything else 500, said once with the path. A compressed variant that
// cannot be had leaves the plain file to answer.
TEST_F(Static, EachFailureToReachAFileHasOneAnswer)
{
    const std::string name253 = std::string(249, 'n') + ".txt";  // its ".gz" is past the 255 a name may have
    const std::string name255 = std::string(251, 'm') + ".txt";
    writeFile(root + "/" + name253, "long name");
    writeFile(root + "/" + name255, "longest name");
    ASSERT_EQ(mkdir("/tmp/www/file.txt.gz", 0755), 0);  // a directory is no variant
    struct Case {
        const char* name;
        std::string path;
        const char* call;  // the call made to fail, nullptr: none
        int err;
        int status;
        const char* body;      // of a 200
        const char* gzipped;   // "gzip": the variant answered; "": the plain file
    };
    const Case cases[] = {
        {"253-byte name", "/" + name253, nullptr, 0, 200, "long name", ""},
        {"255-byte name", "/" + name255, nullptr, 0, 200, "longest name", ""},
        {"256-byte name", "/" + name255 + "x", nullptr, 0, 404, nullptr, ""},
        {"path through a file", "/file.txt/x", nullptr, 0, 404, nullptr, ""},
        {"absent", "/absent.txt", nullptr, 0, 404, nullptr, ""},
        {"variant is a directory", "/file.txt", nullptr, 0, 200, "the text file\n", ""},
        {"open: not allowed", "/page.html", "open", EACCES, 403, nullptr, ""},
        {"open: no descriptor left", "/data.json", "open", EMFILE, 500, nullptr, ""},
        {"open: I/O error", "/README", "open", EIO, 500, nullptr, ""},
        {"open: gone since its stat", "/logo.PNG", "open", ENOENT, 404, nullptr, ""},
        {"realpath: not allowed", "/photo.jpeg", "realpath", EACCES, 403, nullptr, ""},
        {"realpath: gone", "/empty.css", "realpath", ENOENT, 404, nullptr, ""},
        {"realpath: a loop", "/caf\xc3\xa9.html", "realpath", ELOOP, 500, nullptr, ""},
        {"variant: no descriptor left", "/app.js", "open", EMFILE, 200, nullptr, ""},
        {"variant: not allowed", "/app.js", "realpath", EACCES, 200, nullptr, ""},
        {"variant answers", "/app.js", nullptr, 0, 200, nullptr, "gzip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server each time: no look-up is kept from a case before.
        server.reset();
        server = std::make_unique<TestServer>(loop);
        server->onRequest = [](http_request_t* rq, http_reply_t* rp) {
            if (http_serverRequestSendFile(rq, rp, root.c_str()) != 0 && http_replyState(rp) == HTTP_MSG_INIT)
                return -1;
            return 0;
        };
        bool variant = c.path == "/app.js";
        std::string file = root + c.path + (variant && c.call ? ".gz" : "");
        faultCall = c.call ? c.call : "";
        faultPath = file;
        faultErrno = c.err;
        trace.clear();
        auto r = get({server->url(c.path)});
        faultCall.clear();
        EXPECT_EQ(statusOf(r.out), c.status) << r.out.substr(0, 300) << r.err;
        if (c.body) {
            EXPECT_EQ(bodyOf(r.out), c.body);
        }
        if (variant) {
            EXPECT_EQ(r.out.find("Content-Encoding: gzip\r\n") != std::string::npos, *c.gzipped != '\0') << r.out;
            if (!*c.gzipped) {
                EXPECT_EQ(bodyOf(r.out), std::string(2000, 'j'));
            }
        }
        // A refusal is said once, with the path.
        if (c.status != 200) {
            EXPECT_EQ(trace.count("file " + file, "http-server"), 1u) << file;
        }
        EXPECT_FALSE(trace.has("unable to send file", "http-server"));
        EXPECT_TRUE(loop.until([&] { return server->srv.peerCount == 0; }));
    }
}

TEST_F(Static, DirectoriesGetTheirIndexOnOneConnection)
{
    auto r = runClient(loop, curl({"-w", "|%{http_code} %{num_connects} %{content_type}\n", server->url("/"),
                                   server->url("/dir/")}));
    EXPECT_EQ(r.out, "<h1>root index</h1>\n|200 1 text/html; charset=utf-8\n<h1>dir index</h1>\n"
                     "|200 0 text/html; charset=utf-8\n");
    r = get({server->url("/")});
    EXPECT_EQ(r.out.find("Content-Encoding"), std::string::npos);
}

TEST_F(Static, CompressedVariantsFollowTheClient)
{
    struct stat gz{};
    ASSERT_EQ(stat("/tmp/www/app.js.gz", &gz), 0);
    auto r = get({server->url("/app.js")});
    EXPECT_NE(r.out.find("Content-Encoding: gzip\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Content-Type: application/javascript; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("Content-Length: " + std::to_string(gz.st_size) + "\r\n"), std::string::npos);
    r = runClient(loop, curl({"--compressed", server->url("/app.js")}));
    EXPECT_EQ(r.out, std::string(2000, 'j'));
    const char* msie = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
    r = get({"-A", msie, server->url("/app.js")});
    EXPECT_EQ(r.out.find("Content-Encoding"), std::string::npos);
    EXPECT_EQ(bodyOf(r.out), std::string(2000, 'j'));
    EXPECT_EQ(statusOf(get({"-A", msie, server->url("/only.js")}).out), 404);
    // A client that refuses gzip gets the plain file.
    for (const char* refusal : {"Accept-Encoding: identity", "Accept-Encoding: gzip;q=0, identity"}) {
        r = get({"-H", refusal, server->url("/app.js")});
        EXPECT_EQ(r.out.find("Content-Encoding"), std::string::npos) << refusal;
        EXPECT_EQ(bodyOf(r.out), std::string(2000, 'j'));
    }
    EXPECT_EQ(statusOf(get({"-H", "Accept-Encoding: identity", server->url("/only.js")}).out), 404);
}

TEST_F(Static, ContentTypeFollowsTheExtension)
{
    struct Case {
        const char* path;
        const char* type;  // nullptr: no Content-Type
    };
    const Case cases[] = {
        {"/data.json", "application/javascript; charset=utf-8"},
        {"/page.html", "text/html; charset=utf-8"},
        {"/photo.jpeg", nullptr},
        {"/logo.PNG", nullptr},
        {"/file.txt", nullptr},
        {"/README", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = get({server->url(c.path)});
        EXPECT_EQ(statusOf(r.out), 200);
        if (c.type) {
            EXPECT_NE(r.out.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out.find("Content-Type"), std::string::npos) << r.out;
        }
    }
}

TEST_F(Static, LargeFilesArriveWholeBySendfileAndByReads)
{
    std::string big = patternBytes(6 << 20, 7);
    writeFile(root + "/big.bin", big);
    for (bool reads : {false, true}) {
        SCOPED_TRACE(reads ? "reads" : "sendfile");
        failSendfile = reads;
        trace.clear();
        auto r = runClient(loop, curl({"-o", "/tmp/got.bin", "-w", "%{num_connects}", server->url("/big.bin"),
                                       "-o", "/tmp/got2.bin", server->url("/file.txt")}));
        EXPECT_EQ(r.out, "10") << r.err;
        EXPECT_TRUE(readFile("/tmp/got.bin") == big);
        EXPECT_EQ(readFile("/tmp/got2.bin"), "the text file\n");
        EXPECT_TRUE(trace.has("static file sent", "http-server"));
        EXPECT_EQ(trace.has("falling back on read/write"), reads);
    }
}

TEST_F(Static, LargeFilesLeaveLittleUnsentInTheSocketOfAKeptConnection)
{
    // Bytes queued past the client's window would be sent on the client's
    // account, as it acknowledges: a connection kept for more replies holds
    // a bounded amount unsent. One that ends with the reply is given the
    // whole file at once: bounded, its young window cut each call short.
    std::string big = patternBytes(3 << 20, 13);
    writeFile(root + "/big.bin", big);
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool bounded;
    };
    const Case cases[] = {
        {"kept alive", {}, true},
        {"Connection: close", {"-H", "Connection: close"}, false},
        {"HTTP/1.0", {"--http1.0"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsentBounds.clear();
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", "/tmp/got.bin", server->url("/big.bin")});
        auto r = runClient(loop, curl(args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readFile("/tmp/got.bin") == big);
        ASSERT_FALSE(unsentBounds.empty());
        for (int bound : unsentBounds) {
            if (c.bounded) {
                EXPECT_GT(bound, 0);  // none set reads as 0 (or -1)
                EXPECT_LE(bound, 64 << 10);
            } else {
                EXPECT_LE(bound, 0);
            }
        }
    }
}

TEST_F(Static, SmallFilesAskedAgainAreSentWithoutReadingThem)
{
    struct Case {
        size_t size;
        size_t reads;  // for three requests
    };
    const Case cases[] = {{1, 1}, {4096, 1}, {4097, 3}, {16384, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string bytes = patternBytes(c.size, static_cast<unsigned>(c.size));
        std::string name = "/f" + std::to_string(c.size);
        writeFile(root + name, bytes);
        preads = 0;
        auto r = runClient(loop, curl({"-s", server->url(name), server->url(name), server->url(name)}));
        EXPECT_TRUE(r.out == bytes + bytes + bytes) << r.err;
        EXPECT_EQ(preads, c.reads);
    }
}

TEST_F(Static, AKeptFileChangedInPlaceIsSentAnewOnceLookedUpAgain)
{
    EXPECT_EQ(bodyOf(get({server->url("/file.txt")}).out), "the text file\n");
    writeFile(root + "/file.txt", "shorter\n");  // same file, truncated and written
    usleep(1100 * 1000);                          // past the time a look-up is trusted
    auto r = get({server->url("/file.txt")});
    EXPECT_NE(r.out.find("Content-Length: 8\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(bodyOf(r.out), "shorter\n");
}

TEST_F(Static, HeadThenGetOnOneConnection)
{
    const char* script = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))
for method in ('HEAD', 'GET', 'HEAD', 'GET'):
    c.request(method, '/file.txt')
    r = c.getresponse()
    print(method, r.status, r.getheader('Content-Length'), repr(r.read()))
)";
    auto r = runClient(loop, {"/usr/bin/python3", "-c", script, server->port});
    EXPECT_EQ(r.out, "HEAD 200 14 b''\nGET 200 14 b'the text file\\n'\nHEAD 200 14 b''\n"
                     "GET 200 14 b'the text file\\n'\n")
        << r.err;
    EXPECT_EQ(server->srv.requestCount, 4);
}

TEST_F(Static, EmptyFileKeepsTheConnection)
{
    auto r = runClient(loop, curl({"-w", "|%{http_code} %{size_download} %{num_connects}\n", server->url("/empty.css"),
                                   server->url("/empty.css")}));
    EXPECT_EQ(r.out, "|200 0 1\n|200 0 0\n");
}

TEST_F(Static, RequestBodyOfAFileRequestIsNeverTakenForARequest)
{
    // The file is sent before the body has come: the connection closes after
    // the reply, and the body (holding a request) is never parsed.
    int requests = 0;
    server->onRequest = [&](http_request_t* rq, http_reply_t* rp) {
        ++requests;
        return http_serverRequestSendFile(rq, rp, root.c_str());
    };
    {
        RawClient client(server->port);
        std::string smuggled = "GET /www2/secret HTTP/1.1\r\nHost: x\r\n\r\n";
        client.send("POST /file.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + smuggled);
        EXPECT_TRUE(client.readUntil(loop, [](const std::string& t) { return t.find("the text file") != std::string::npos; }));
        std::string rest(1048576 - smuggled.size(), 'x');
        for (size_t at = 0; at < rest.size() && !client.closed; at += 65536) {
            client.send(rest.substr(at, 65536));
            loop.turn(2);
        }
        EXPECT_TRUE(client.readToEnd(loop));
        EXPECT_EQ(occurrences(client.received, "HTTP/1.1 "), 1u);
    }
    EXPECT_EQ(requests, 1);
    EXPECT_FALSE(trace.has("/www2/secret"));
}

TEST_F(Static, ClientLeavingDuringATransferReleasesTheFile)
{
    writeFile(root + "/big.bin", patternBytes(32 << 20, 3));
    auto r = runClient(loop, curl({"--limit-rate", "2M", "--max-time", "0.5", "-o", "/dev/null", server->url("/big.bin")}));
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(loop.until([&] { return server->srv.peerCount == 0; }));
    EXPECT_TRUE(trace.has("cleanup static file descriptor", "http-server"));
}

TEST_F(Static, OneDownloadLeavesRoomForTheOtherConnections)
{
    constexpr size_t size = 16 << 20;
    writeFile(root + "/big.bin", patternBytes(size, 5));
    swallowed = largestCall = 0;
    swallowSendfile = true;
    RawClient download(server->port);
    RawClient other(server->port);
    download.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(download.readUntil(loop, [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; }));
    other.send("GET /file.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(other.readUntil(loop, [](const std::string& t) { return t.find("the text file") != std::string::npos; }));
    // Answered while the download goes on, a few write events in.
    EXPECT_LT(swallowed, size / 4);
    EXPECT_TRUE(loop.until([&] { return swallowed == size; }));
    EXPECT_LE(largestCall, size_t{4} << 20);
    EXPECT_TRUE(loop.until([&] { return server->srv.requestCount == 2; }));
}

TEST_F(Static, LargeFileBetweenPipelinedSmallOnesKeepsTheOrder)
{
    // Its head goes out first, or waits behind a reply still queued.
    std::string big = patternBytes(1 << 20, 11);
    writeFile(root + "/big.bin", big);
    RawClient client(server->port);
    std::string small = "GET /file.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    client.send(small + "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n" + small + small);
    auto whole = [&](const std::string& t) { return occurrences(t, "the text file\n") == 3 && t.size() > big.size(); };
    ASSERT_TRUE(client.readUntil(loop, whole));
    const std::string& got = client.received;
    EXPECT_EQ(occurrences(got, "HTTP/1.1 200 "), 4u);
    size_t first = got.find("the text file\n");
    size_t bigAt = got.find(big);
    ASSERT_NE(bigAt, std::string::npos);
    EXPECT_LT(first, bigAt);
    EXPECT_NE(got.rfind("Content-Length: 1048576\r\n", bigAt), std::string::npos);
    EXPECT_EQ(occurrences(got.substr(bigAt + big.size()), "the text file\n"), 2u);
}

TEST_F(Static, ConnectionBrokenInTheMiddleOfASendfileCall)
{
    // The signal the kernel raises then must not reach the program: the
    // default action would end it. A program that ignored the signal for an
    // earlier transfer and no longer does is guarded again.
    writeFile(root + "/big.bin", patternBytes(1 << 20, 9));
    struct sigaction ignore{}, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
    auto r = runClient(loop, curl({"-o", "/tmp/got.bin", server->url("/big.bin")}));
    ASSERT_EQ(sigaction(SIGPIPE, &before, nullptr), 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile("/tmp/got.bin") == patternBytes(1 << 20, 9));
    breakInSendfile = true;
    RawClient client(server->port);
    client.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(client.readUntil(loop, [](const std::string& t) { return t.size() > (256u << 10); }));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace

namespace {

TEST_F(Static, AFileReplacedOnDiskIsServedAnewWhileATransferKeepsItsOwn)
{
    // The look-up cache and the transfers share its descriptor: a look-up
    // made again once the old one is no longer trusted must leave the file
    // of a transfer under way open, whatever it does with its own.
    const std::string before = patternBytes(4 << 20, 11), after = patternBytes(1 << 20, 12);
    writeFile(root + "/big.bin", before);
    auto headComplete = [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; };
    auto bodyComplete = [](size_t size) {
        return [size](const std::string& t) {
            size_t at = t.find("\r\n\r\n");
            return at != std::string::npos && t.size() >= at + 4 + size;
        };
    };
    // GET replies done (not the HEAD probes below); kept apart from the
    // test's frame, which an early failure leaves before the server goes.
    auto gets = std::make_shared<int>(0);
    server->onReplyDone = [gets](http_reply_t*, http_request_t* rq) {
        *gets += http_requestMethod(rq) == HTTP_METHOD_GET;
    };
    // A client that reads nothing, with a receive buffer the kernel may not
    // grow: the transfer stays under way whatever the machine's settings.
    RawClient slow(server->port);
    int small = 64 << 10;
    ASSERT_EQ(setsockopt(slow.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    slow.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(slow.readUntil(loop, headComplete));
    writeFile(root + "/big.new", after);
    ASSERT_EQ(rename("/tmp/www/big.new", "/tmp/www/big.bin"), 0);
    // The old look-up is trusted for a while: ask for the head until the
    // new file's length shows, however long the machine takes to get there.
    RawClient probe(server->port);
    const std::string newLength = "Content-Length: " + std::to_string(after.size()) + "\r\n";
    bool renewed = loop.until(
        [&] {
            probe.received.clear();
            probe.send("HEAD /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
            if (!probe.readUntil(loop, headComplete, 30000))
                return true;  // failed below
            if (probe.received.find(newLength) != std::string::npos)
                return true;
            loop.turn(20);
            return false;
        },
        60000);
    ASSERT_TRUE(renewed && probe.received.find(newLength) != std::string::npos) << probe.received;
    ASSERT_EQ(*gets, 0) << "the first transfer must still be under way";
    RawClient fresh(server->port);
    fresh.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(fresh.readUntil(loop, bodyComplete(after.size()), 30000));
    EXPECT_TRUE(bodyOf(fresh.received) == after);
    ASSERT_TRUE(slow.readUntil(loop, bodyComplete(before.size()), 30000));
    EXPECT_TRUE(bodyOf(slow.received) == before);
    EXPECT_TRUE(loop.until([&] { return *gets == 2; }, 30000));
}

}  // namespace
