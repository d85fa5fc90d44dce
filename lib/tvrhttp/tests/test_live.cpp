// Real clients against a small server on the bus event loop: curl and
// Python's http.client speak to the library over loopback TCP.
#include "loop_server.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Echoes what the library parsed: method, path, query, a header and the body.
void echo(http_request_t* rq, http_reply_t* rp, const std::string& body)
{
    // X-Test is shown as received, or "-" when absent. The path is shown decoded while the query
    // string stays raw, so "/p%20q?y=%41" prints as "/p q ?x=1&y=%41".
    const char* agent = http_requestHeaderValue(rq, "X-Test");
    std::string text = std::string(http_requestMethodString(rq)) + " " + http_requestPath(rq) + " ?" +
                       http_uriQueryString(http_requestURI(rq)) + " x-test=" + (agent ? agent : "-") +
                       " body=" + body;
    replyWith(rp, 200, text);
}

std::vector<std::string> curl(const std::vector<std::string>& args)
{
    // -sS hides progress output but still prints errors. --max-time 10 stops a stuck exchange from
    // blocking the test run.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST(Live, CurlGetAndPost)
{
    LoopServer server(echo);
    // The double space inside the header value must reach the handler unchanged.
    auto r = server.run(curl({"-H", "X-Test: a  b", server.url("/p%20q?x=1&y=%41")}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "GET /p q ?x=1&y=%41 x-test=a  b body=");
    // --data-binary makes curl send a POST with the bytes unchanged. No X-Test header is sent, so
    // the handler prints "-".
    r = server.run(curl({"--data-binary", "hello=world&a", server.url("/form")}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "POST /form ? x-test=- body=hello=world&a");
}

TEST(Live, CurlChunkedUpload)
{
    std::string payload;
    // The payload is 100000 bytes cycling through a..z. It is written to a file so curl uploads it
    // with --data-binary @file.
    for (int i = 0; i < 100000; ++i)
        payload += static_cast<char>('a' + i % 26);
    std::ofstream("/tmp/tvrhttp-upload") << payload;
    LoopServer server([](http_request_t* rq, http_reply_t* rp, const std::string& body) {
        replyWith(rp, 200, std::to_string(body.size()) + " " + std::to_string(http_requestBodyType(rq)) + " " +
                               body.substr(0, 5));
    });
    // The added Transfer-Encoding header makes curl send the body in chunks, and the server must
    // rebuild all 100000 bytes.
    auto r = server.run(curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@/tmp/tvrhttp-upload",
                              server.url("/up")}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "100000 4 abcde");
}

TEST(Live, CurlKeepAliveHeadAndNoContent)
{
    LoopServer server([](http_request_t* rq, http_reply_t* rp, const std::string&) {
        if (std::string(http_requestPath(rq)) == "/empty") {
            // This 204 reply has no body: it goes through status, send and done without replyWith.
            http_replyStatusCodeSet(rp, HTTP_SC_NO_CONTENT, nullptr);
            http_replySend(rp);
            http_replyDone(rp);
            return;
        }
        replyWith(rp, 200, "body of " + std::string(http_requestPath(rq)));
    });
    // Three requests on one connection: a 204 and a reply to HEAD must not
    // leave curl waiting for a body.
    auto r = server.run(curl({server.url("/a"), server.url("/empty"), server.url("/b")}));
    EXPECT_EQ(r.status, 0);
    // The 204 adds no bytes between the two bodies. The counters show that all three requests used
    // one kept-alive connection.
    EXPECT_EQ(r.out, "body of /abody of /b");
    EXPECT_EQ(server.requests, 3);
    EXPECT_EQ(server.connections, 1);
    // -I sends HEAD. Content-Length 10 is the length of "body of /c", though no body is sent.
    r = server.run(curl({"-I", server.url("/c")}));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Content-Length: 10\r\n"), std::string::npos) << r.out;
}

TEST(Live, CurlGeneratedPagesAndRedirects)
{
    LoopServer server([](http_request_t* rq, http_reply_t* rp, const std::string&) {
        // The Location value is built printf-style from the format and its arguments.
        if (std::string(http_requestPath(rq)) == "/old")
            http_replyWithRedirect(rp, HTTP_SC_FOUND, "/new?from=%s", "old");
        else
            http_replyWithDefault(rp, HTTP_SC_NOT_FOUND);
    });
    // Sent as HTTP/1.0, the request gets a status line in 1.0 form and a generated 404 page.
    auto r = server.run(curl({"--http1.0", "-i", server.url("/missing")}));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("HTTP/1.0 404 Not Found\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<h1>404 - Not Found</h1>"), std::string::npos) << r.out;
    // curl prints the status and the redirect target resolved against the server URL.
    r = server.run(curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", server.url("/old")}));
    EXPECT_EQ(r.out, "302 " + server.url("/new?from=old"));
}

TEST(Live, CurlCookieJarKeepsEveryCookie)
{
    LoopServer server([](http_request_t* rq, http_reply_t* rp, const std::string&) {
        http_hdrCookie_t in;
        http_hdrCookieInitialize(&in);
        std::string seen = "none";
        // On the first run no Cookie header arrives, so the request lookup fails and the reply
        // says "none".
        if (http_requestHeader(rq, &in.header) == 0)
            seen = std::string(http_cookieGet(&in, "a") ? http_cookieGet(&in, "a") : "-") + "," +
                   (http_cookieGet(&in, "b") ? http_cookieGet(&in, "b") : "-");
        http_hdrCookieCleanup(&in);
        http_replyStatusCodeSet(rp, HTTP_SC_OK, nullptr);
        http_hdrSetCookie_t out;
        http_hdrSetCookieInitialize(&out);
        http_cookieSet(&out, "a", "1", "/", 0);
        http_cookieSet(&out, "b", "2", "/", 0);
        // This sets HttpOnly only on "b", the newest cookie at the head of the list.
        out.cookies->httpOnly = true;
        http_replyHeaderSet(rp, &out.header);
        http_hdrSetCookieCleanup(&out);
        // Content-Length is set before the head is sent, from the text length. The body stream is
        // closed before http_replyDone.
        http_replyHeaderValueSet(rp, "Content-Length", "%zu", seen.size());
        http_replySend(rp);
        FILE* body = http_replyBody(rp);
        fputs(seen.c_str(), body);
        fclose(body);
        http_replyDone(rp);
    });
    // Any old jar file is removed first, so the first request carries no cookies.
    unlink("/tmp/tvrhttp-jar");
    auto r = server.run(curl({"-c", "/tmp/tvrhttp-jar", server.url("/")}));
    EXPECT_EQ(r.out, "none");
    // The second run sends the saved jar back, and both cookies must come through.
    r = server.run(curl({"-b", "/tmp/tvrhttp-jar", server.url("/")}));
    EXPECT_EQ(r.out, "1,2");
}

std::vector<std::string> python(const std::string& script)
{
    return {"/usr/bin/python3", "-c", script};
}

TEST(Live, PythonChunkedBothWaysAndNotModified)
{
    // /cached answers 304 with no body. Any other path streams the request body back in chunks.
    LoopServer server([](http_request_t* rq, http_reply_t* rp, const std::string& body) {
        if (std::string(http_requestPath(rq)) == "/cached") {
            http_replyStatusCodeSet(rp, HTTP_SC_NOT_MODIFIED, nullptr);
            http_replySend(rp);
            http_replyDone(rp);
            return;
        }
        http_replyStatusCodeSet(rp, HTTP_SC_OK, nullptr);
        http_replyHeaderValueSet(rp, "Transfer-Encoding", "chunked");
        http_replySend(rp);
        FILE* out = http_replyBody(rp);
        // Each 1000-byte write is flushed, so the reply goes out in pieces; closing the stream
        // ends the body.
        for (size_t i = 0; i < body.size(); i += 1000) {
            fwrite(body.data() + i, 1, std::min<size_t>(1000, body.size() - i), out);
            fflush(out);
        }
        fclose(out);
        http_replyDone(rp);
    });
    // Python sends 50 blocks of 200 bytes (10000 in all) with chunked encoding. It then asks for
    // /cached and posts a small body, all on one connection.
    std::string script =
        "import http.client\n"
        "c = http.client.HTTPConnection('127.0.0.1', " + server.port() + ", timeout=10)\n"
        "def gen():\n"
        "    for i in range(50): yield bytes([97 + i % 26]) * 200\n"
        "c.request('PUT', '/echo', body=gen(), encode_chunked=True)\n"
        "r = c.getresponse(); data = r.read()\n"
        "print(r.status, r.getheader('Transfer-Encoding'), len(data), data[:3].decode())\n"
        "c.request('GET', '/cached'); r = c.getresponse()\n"
        "print(r.status, len(r.read()))\n"
        "c.request('POST', '/echo', body=b'again'); r = c.getresponse()\n"
        "print(r.status, r.read().decode())\n";
    auto r = server.run(python(script));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "200 chunked 10000 aaa\n304 0\n200 again\n");
    EXPECT_EQ(server.requests, 3);
    EXPECT_EQ(server.connections, 1);
}

// Raw bytes that HTTP/1.1 parsers disagree on get a 400 and a closed
// connection, never a second request smuggled in a body.
TEST(Live, AmbiguousRequestsAreRefused)
{
    LoopServer server(echo);
    // The rows are: Content-Length together with Transfer-Encoding, a space before the colon, two
    // different Content-Length values, two Host lines, and a folded continuation line.
    const char* attacks[] = {
        ("POST / HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: 6\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n"
         "0\\r\\n\\r\\nGET /admin HTTP/1.1\\r\\n\\r\\n"),
        "POST / HTTP/1.1\\r\\nHost: x\\r\\nTransfer-Encoding : chunked\\r\\n\\r\\n0\\r\\n\\r\\n",
        "POST / HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: 5\\r\\nContent-Length: 6\\r\\n\\r\\nhello!",
        "GET / HTTP/1.1\\r\\nHost: x\\r\\nHost: y\\r\\n\\r\\n",
        "GET / HTTP/1.1\\r\\nX: a\\r\\n folded\\r\\n\\r\\n",
    };
    // One client process for all of them: starting Python is the slow part.
    std::string script = "import socket\nfor attack in [";
    for (const char* attack : attacks)
        script += std::string("b'") + attack + "',";
    // The client reads until the server closes, so a hang would also fail the test. The count
    // checks that exactly one response came back.
    script +=
        "]:\n"
        "    s = socket.create_connection(('127.0.0.1', " + server.port() + "), timeout=10)\n"
        "    s.sendall(attack)\n"
        "    data = b''\n"
        "    while True:\n"
        "        d = s.recv(4096)\n"
        "        if not d: break\n"
        "        data += d\n"
        "    print(data.count(b'HTTP/1.1 '), data.split(b'\\r\\n')[0].decode())\n";
    auto r = server.run(python(script));
    std::string want;
    for (size_t i = 0; i < std::size(attacks); ++i)
        want += "1 HTTP/1.1 400 Bad Request\n";
    EXPECT_EQ(r.out, want);
    // The handler never runs, and each of the five rows is counted as refused.
    EXPECT_EQ(server.requests, 0);
    EXPECT_EQ(server.refused, 5);
}

}  // namespace
