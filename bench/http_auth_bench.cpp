// What authentication costs a server. A server on the bus loop answers
// requests pipelined on one keep-alive connection by a client thread: plain
// GETs, then GETs that each carry a Digest answer (one nonce, the count
// going up) which the server checks with http_requestAuthenticate. The
// rates are requests per second of the server's own CPU time, so the
// client's work is not counted. Cookie sessions: the heap one open session
// holds, and logins per second.
#include <benchmark/benchmark.h>

#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>
#include <tvrhttp/tvrhttp.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

namespace {

// Requests per benchmark iteration. The client sends kRequests times max_iterations in one burst,
// so with Iterations(1) that is 5000 requests on the one connection.
constexpr int kRequests = 5000;

// Parser state of one accepted connection: the request being read and the reply being written.
// Both are reused for every pipelined request; onAccept creates the object and onClose frees it.
struct Conn {
    http_request_t rq{};
    http_reply_t rp{};
};

// Plain globals that both threads touch. The client sets digestOn before its first request reaches
// the server, and answer counts each reply it sends.
bool digestOn = false;
int answered = 0, refused = 0;

// Only "admin" is known. Its HA1 is built from realm "gw" and password "pw", the same triple
// digestRequests hashes, so the client's answers verify; any other user gets -1.
int verifier(const char* user, char** ha1, void*)
{
    if (strcmp(user, "admin") != 0)
        return -1;
    *ha1 = http_generateDigestHash(user, "gw", "pw");
    return 0;
}

// Puts both messages back to their start state and binds them again to the peer's streams. onRead
// calls it after every answered request, so each pipelined request is parsed from a clean state.
void prepare(Conn* c, peer_info_t* peer)
{
    http_requestReset(&c->rq);
    http_replyReset(&c->rp);
    http_requestModeSet(&c->rq, HTTP_MSG_READ);
    http_replyModeSet(&c->rp, HTTP_MSG_WRITE);
    http_requestStreamSet(&c->rq, peer_inStream(peer));
    http_replyStreamSet(&c->rp, peer_outStream(peer, false));
}

// With digestOn, a failed Authorization gets a Digest challenge for realm "gw" and qop "auth" and
// counts as refused. Otherwise the request gets a 200 with the two-byte body "ok".
void answer(Conn* c)
{
    http_replyRequestMethodSet(&c->rp, http_requestMethod(&c->rq));
    // The first request carries no Authorization and fails here. Its reply holds the nonce and
    // opaque that the client extracts, and runServer zeroes the counters after it.
    if (digestOn && http_requestAuthenticate(&c->rq, nullptr, verifier, nullptr) != 0) {
        ++refused;
        http_replyWithAuthDigestFailed(&c->rp, "gw", "auth");
        return;
    }
    http_replyStatusCodeSet(&c->rp, HTTP_SC_OK, nullptr);
    // Must equal the two bytes written to the body below.
    http_replyHeaderValueSet(&c->rp, "Content-Length", "2");
    http_replySend(&c->rp);
    FILE* body = http_replyBody(&c->rp);
    fwrite("ok", 1, 2, body);
    fclose(body);
    http_replyDone(&c->rp);
    ++answered;
}

// One read event can carry many pipelined requests, so parsing goes on until the parser needs more
// bytes (true, keep the connection) or fails (false, close it). Each finished request is answered,
// and the objects are reset before the next one in the buffer.
bool onRead(peer_info_t* peer)
{
    auto* c = static_cast<Conn*>(peer_getUserData(peer));
    for (;;) {
        if (http_requestParse(&c->rq) < 0)
            return false;
        if (http_requestNeedMoreData(&c->rq))
            return true;
        if (http_requestState(&c->rq) == HTTP_MSG_DONE) {
            answer(c);
            prepare(c, peer);
        }
    }
}

bool onClose(peer_info_t* peer)
{
    auto* c = static_cast<Conn*>(peer_getUserData(peer));
    if (c) {
        http_requestCleanup(&c->rq);
        http_replyCleanup(&c->rp);
        delete c;
        // Clearing the user data makes a repeated close event find null and do nothing.
        peer_setUserData(peer, nullptr);
    }
    return true;
}

bool onAccept(peer_info_t* peer)
{
    auto* c = new Conn;
    http_requestInitialize(&c->rq);
    http_replyInitialize(&c->rp);
    msg_setPeer(&c->rq.msg, peer);
    msg_setPeer(&c->rp.message, peer);
    prepare(c, peer);
    peer_setUserData(peer, c);
    peer_setEventHandler(peer, peer_event_read, 1, onRead);
    peer_setEventHandler(peer, peer_event_close, 0, onClose);
    return true;
}

// CPU seconds of the calling thread, e.g. tv_sec 2 and tv_nsec 250000000 give 2.25. runServer
// calls it on the server thread, so the client thread's time is excluded.
double threadCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sends everything, reads until `replies` status lines have come back.
void exchange(int fd, const std::string& out, int replies, std::string* in)
{
    // Sending runs on its own thread while this one reads, because replies come back while
    // requests are still going out. With a single thread, both ends could fill their socket
    // buffers and wait on each other.
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < out.size()) {
            ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    });
    std::string got;
    int seen = 0;
    size_t scanned = 0;
    char buf[65536];
    while (seen < replies) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
        // scanned moves only past a match, so a status line split across two recv calls is found
        // once its rest arrives, and none is counted twice.
        for (size_t at; (at = got.find("HTTP/1.1 ", scanned)) != std::string::npos; scanned = at + 1)
            ++seen;
    }
    writer.join();
    if (in)
        *in = got;
}

// The Digest request lines of one client: nc 1, 2, ... for one nonce.
std::string digestRequests(const std::string& nonce, const std::string& opaque, int n)
{
    // The header struct is filled once and serialized anew for each request. Its hash1 comes from
    // the same helper and triple as verifier's HA1.
    http_hdrAuthorization_t h{};
    h.header.code = HTTP_HDR_AUTHORIZATION;
    h.type = HTTP_AUTH_DIGEST;
    auto& d = h.info.digest;
    d.username = strdup("admin");
    d.realm = strdup("gw");
    d.nonce = strdup(nonce.c_str());
    // Keep equal to the target in the request line below, since the Digest response is computed
    // over this uri; change both together.
    d.uri = strdup("/status?tab=wan");
    d.qop = strdup("auth");
    d.opaque = strdup(opaque.c_str());
    d.hash1 = http_generateDigestHash("admin", "gw", "pw");
    d.httpMethod = HTTP_METHOD_GET;
    std::string all;
    for (int i = 0; i < n; ++i) {
        http_request_t rq{};
        http_requestInitialize(&rq);
        http_hdrSerialize(&h.header, &rq.msg);
        const char *name, *value;
        // The scratch request holds only the serialized Authorization header, so the first header
        // read back is that header.
        http_msgHeadersReset(&rq.msg);
        http_msgHeadersNext(&rq.msg, &name, &value);
        all += std::string("GET /status?tab=wan HTTP/1.1\r\nHost: gw\r\n") + name + ": " + value + "\r\n\r\n";
        http_requestCleanup(&rq);
    }
    http_hdrCleanup(&h.header);
    return all;
}

// Port "0" lets the kernel choose a loopback port, and getsockname reads it back for the client.
// The bus loop runs on this thread while the client thread writes and reads; phase keeps the
// challenge and the building of all request text outside the timed loop.
void runServer(benchmark::State& state, bool digest)
{
    connection_initLibrary();
    connection_info_t* con = connection_create();
    llist_t list{};
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(con));
    peer_info_t* l = connection_listenOnTCP(con, "127.0.0.1", "0", 0);
    peer_setEventHandler(l, peer_event_accepted, 1, onAccept);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(peer_getFd(l), reinterpret_cast<sockaddr*>(&sa), &len);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    std::atomic<int> phase{0};  // 0 challenge, 1 ready, 2 running, 3 done
    std::string requests;
    std::thread client([&] {
        std::string in;
        digestOn = digest;
        exchange(fd, "GET /status?tab=wan HTTP/1.1\r\nHost: gw\r\n\r\n", 1, &in);
        std::smatch m;
        // Without a matching challenge, the client falls back to plain requests. In a digest run
        // the server refuses those, and the run ends with an error.
        if (digest && std::regex_search(in, m, std::regex("nonce=\"([^\"]+)\", opaque=\"([^\"]+)\"")))
            requests = digestRequests(m[1].str(), m[2].str(), kRequests * static_cast<int>(state.max_iterations));
        else
            for (int i = 0; i < kRequests * static_cast<int>(state.max_iterations); ++i)
                requests += "GET /status?tab=wan HTTP/1.1\r\nHost: gw\r\n\r\n";
        phase = 1;
        while (phase != 2)
            std::this_thread::yield();
        exchange(fd, requests, kRequests * static_cast<int>(state.max_iterations), nullptr);
        phase = 3;
    });
    auto pass = [&] {
        fd_set rd, wr;
        if (connection_waitForEvents_r(&list, 5, &rd, &wr) >= 0)
            connection_handleEvents_r(&list, &rd, &wr);
    };
    while (phase == 0)
        pass();
    answered = refused = 0;
    double cpu = 0;
    for (auto _ : state) {
        phase = 2;
        double start = threadCpu();
        // The server's count alone can be reached before the client has read every reply, so
        // passes continue until both conditions hold.
        while (phase != 3 || answered + refused < kRequests * static_cast<int>(state.max_iterations))
            pass();
        cpu += threadCpu() - start;
    }
    client.join();
    close(fd);
    // After close the server still has to see the hang-up; these passes let onClose free the Conn
    // before the connection is destroyed.
    for (int i = 0; i < 5; ++i)
        pass();
    if (refused)
        state.SkipWithError("the server refused answers");
    // Rate of the server thread, e.g. 5000 answers in 0.25 CPU seconds give 20000.
    state.counters["requests_per_cpu_second"] = answered / cpu;
    state.SetItemsProcessed(answered);
    llist_cleanup(&list);
    connection_destroy(con);
    connection_exitLibrary();
}

void BM_PlainRequests(benchmark::State& state)
{
    runServer(state, false);
}

void BM_DigestRequests(benchmark::State& state)
{
    runServer(state, true);
}

// Every "admin<n>" has the password "pw".
int acceptAdmin(const char* user, const char* pw, void*)
{
    // "admin17" with "pw" gets 0; "root", or any wrong password, gets -1.
    return strncmp(user, "admin", 5) == 0 && strcmp(pw, "pw") == 0 ? 0 : -1;
}

// Logins of one user each through a login form, and the heap per session.
void BM_CookieSessions(benchmark::State& state)
{
    // range(0) sets both the logins per iteration and the session limit, 1000 below. The users
    // admin0, admin1, ... are all distinct.
    const int sessions = static_cast<int>(state.range(0));
    std::string head = "POST /login HTTP/1.1\r\nHost: gw\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\n\r\n";
    double perSession = 0;
    for (auto _ : state) {
        http_authCookie_t area{};
        http_authCookieInit(&area, "/", 0);
        area.cookieName = "SID";
        area.verifier = acceptAdmin;
        area.maxSessions = static_cast<unsigned>(sessions);
        // Each request and reply is freed inside the loop, so the heap difference at the end is
        // what the area holds for its sessions.
        size_t before = mallinfo2().uordblks;
        for (int i = 0; i < sessions; ++i) {
            state.PauseTiming();
            http_request_t rq{};
            http_reply_t rp{};
            http_requestInitialize(&rq);
            http_replyInitialize(&rp);
            FILE* in = fmemopen(head.data(), head.size(), "r");
            char* outText = nullptr;
            size_t outSize = 0;
            FILE* out = open_memstream(&outText, &outSize);
            http_requestStreamSet(&rq, in);
            http_requestModeSet(&rq, HTTP_MSG_READ);
            // Parses only the head. The form goes to the authentication call as a buffer instead.
            while (http_requestState(&rq) != HTTP_MSG_DONE && http_requestParse(&rq) == 0) {
            }
            http_replyStreamSet(&rp, out);
            http_replyModeSet(&rp, HTTP_MSG_WRITE);
            std::string form = "username=admin" + std::to_string(i) + "&password=pw";
            state.ResumeTiming();
            if (!http_authCookieAuthenticateForm(&area, &rq, &rp, form.data(), form.size(), nullptr))
                state.SkipWithError("login refused");
            state.PauseTiming();
            http_requestCleanup(&rq);
            http_replyCleanup(&rp);
            fclose(in);
            fclose(out);
            free(outText);
            state.ResumeTiming();
        }
        // e.g. 1000 sessions holding 180000 more bytes give 180. This is taken before cleanup, and
        // each iteration overwrites it.
        perSession = static_cast<double>(mallinfo2().uordblks - before) / sessions;
        http_authCookieCleanup(&area);
    }
    state.counters["heap_bytes_per_session"] = perSession;
    state.SetItemsProcessed(state.iterations() * sessions);
}

// One iteration, because the client sizes its burst from max_iterations. Real time is reported,
// while requests_per_cpu_second carries the server's CPU rate.
BENCHMARK(BM_PlainRequests)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DigestRequests)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CookieSessions)->Arg(1000)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
