// Parsing a corpus of typical requests and replies, heads and bodies, from
// memory: libtvrhttp's parser and body streams against nodejs http-parser
// on the same bytes, in one run. Both sides copy every body byte out, and
// the http-parser side keeps each header name and value (as its users do);
// libtvrhttp also splits and decodes the target and packs the headers, and
// reads the corpus through a stdio stream (fmemopen), as it reads a peer.
#include <benchmark/benchmark.h>

#include <http_parser.h>
#include <tvrhttp/tvrhttp.h>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Four requests: a head only, a Content-Length body of exactly 58 bytes, a minimal head, and
// chunks of 0x40 = 64 and 0x20 = 32 bytes. The corpus puts them back to back, so each declared
// length must match its bytes or the next message is misread.
const char* const requestSamples[] = {
    // A browser's page load.
    "GET /cgi-bin/status.html?lang=en&tab=wan HTTP/1.1\r\n"
    "Host: 192.168.1.1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "Referer: http://192.168.1.1/cgi-bin/index.html\r\n"
    "Cookie: sid=0f3a9c41d2e8b7a6c5f4e3d2; lang=en\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n",
    // A script's JSON call with a body.
    "POST /api/v1/wifi/settings HTTP/1.1\r\n"
    "Host: gateway.local\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 58\r\n"
    "X-Requested-With: XMLHttpRequest\r\n"
    "Cookie: sid=0f3a9c41d2e8b7a6c5f4e3d2\r\n"
    "\r\n"
    "{\"ssid\":\"home-net\",\"channel\":6,\"enabled\":true,\"band\":\"2g\"}",
    // curl.
    "GET /favicon.ico HTTP/1.1\r\nHost: 192.168.1.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
    // A chunked upload.
    "POST /upload/config HTTP/1.1\r\n"
    "Host: 192.168.1.1\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "40\r\n0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\r\n"
    "20\r\n0123456789abcdef0123456789abcdef\r\n"
    "0\r\n\r\n",
};

// Filled on first use by buildReplies, since the first reply carries a 1200-byte generated page.
std::string replySamples[4];

// The framings are Content-Length 1200 matching the page, a 304 with no body, chunks of 0x1a = 26
// and 0x10 = 16 bytes, and Content-Length 0.
void buildReplies()
{
    std::string page(1200, 'x');
    replySamples[0] = "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: gateway\r\n"
                      "Content-Type: text/html; charset=utf-8\r\nContent-Length: 1200\r\n"
                      "Cache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n" + page;
    replySamples[1] = "HTTP/1.1 304 Not Modified\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nETag: \"5f3e-1a\"\r\n\r\n";
    replySamples[2] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "1a\r\n{\"status\":\"up\",\"uptime\":1}\r\n10\r\n,\"clients\":[1,2]\r\n0\r\n\r\n";
    replySamples[3] = "HTTP/1.1 302 Found\r\nLocation: /login.html\r\nContent-Length: 0\r\n"
                      "Set-Cookie: sid=; expires=Thu, 01-Jan-1970 00:00:01 GMT\r\n\r\n";
}

// Each of the four samples appears 500 times, so one pass over the corpus is 2000 messages.
constexpr int kCopies = 500;

std::string corpus(bool replies)
{
    // Replies are built lazily. The copies go in sample order (0, 1, 2, 3, then again), so every
    // kind of message follows every other.
    if (replies && replySamples[0].empty())
        buildReplies();
    std::string all;
    for (int i = 0; i < kCopies; ++i)
        for (int k = 0; k < 4; ++k)
            all += replies ? replySamples[k] : std::string(requestSamples[k]);
    return all;
}

// Scratch for the body bytes of both parsers; its contents are never read.
char sink[65536];

// One message of libtvrhttp: head, then body through the body stream.
template <typename Record>
bool parseOne(Record* record, http_message_t* msg)
{
    // The whole corpus sits in the memory stream, so needing more data means it ended inside a
    // message, which counts as failure.
    while (msg->_state == HTTP_MSG_INIT || msg->_state == HTTP_MSG_HEADER)
        if (http_msgParse(msg) != 0 || msg->needMoreData)
            return false;
    // Messages without a body skip this block. A body is drained in 64 KiB reads until a short
    // read marks its end.
    if (msg->_state == HTTP_MSG_BODY) {
        FILE* body = http_msgBody(msg);
        if (!body)
            return false;
        while (fread(sink, 1, sizeof sink, body) == sizeof sink) {
        }
        fclose(body);
    }
    (void) record;
    return msg->_state == HTTP_MSG_DONE;
}

// One request object serves the whole run. It is reset after each message and gets a new memory
// stream each pass, as a connection reuses it.
void BM_TvrhttpRequests(benchmark::State& state)
{
    std::string bytes = corpus(false);
    http_request_t rq{};
    http_requestInitialize(&rq);
    http_requestModeSet(&rq, HTTP_MSG_READ);
    size_t messages = 0;
    for (auto _ : state) {
        FILE* in = fmemopen(bytes.data(), bytes.size(), "r");
        http_requestStreamSet(&rq, in);
        for (int i = 0; i < 4 * kCopies; ++i) {
            if (!parseOne(&rq, &rq.msg)) {
                state.SkipWithError("libtvrhttp refused the corpus");
                break;
            }
            http_requestReset(&rq);
            ++messages;
        }
        fclose(in);
    }
    // The struct plus its read buffer, as grown by the run.
    state.counters["bytes_per_connection"] = static_cast<double>(sizeof rq + static_cast<size_t>(rq.msg._bufSize));
    http_requestCleanup(&rq);
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_TvrhttpReplies(benchmark::State& state)
{
    std::string bytes = corpus(true);
    http_reply_t rp{};
    http_replyInitialize(&rp);
    http_replyModeSet(&rp, HTTP_MSG_READ);
    size_t messages = 0;
    for (auto _ : state) {
        FILE* in = fmemopen(bytes.data(), bytes.size(), "r");
        http_replyStreamSet(&rp, in);
        for (int i = 0; i < 4 * kCopies; ++i) {
            if (!parseOne(&rp, &rp.message)) {
                state.SkipWithError("libtvrhttp refused the corpus");
                break;
            }
            http_replyReset(&rp);
            ++messages;
        }
        fclose(in);
    }
    state.counters["bytes_per_connection"] = static_cast<double>(sizeof rp + static_cast<size_t>(rp.message._bufSize));
    http_replyCleanup(&rp);
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// http-parser with the work its users do at least: keep the header names
// and values, and copy the body out.
struct Collected {
    // Pointers into the corpus itself, up to 64 headers per message; further headers are dropped.
    const char* names[64];
    size_t nameLen[64];
    const char* values[64];
    size_t valueLen[64];
    int headers = 0;
    size_t body = 0;
    size_t bodyOfMessage = 0;  // where the next body bytes go: each body from the sink's start
    size_t messages = 0;
};

int onHeaderField(http_parser* p, const char* at, size_t len)
{
    auto* c = static_cast<Collected*>(p->data);
    if (c->headers < 64) {
        c->names[c->headers] = at;
        c->nameLen[c->headers] = len;
    }
    return 0;
}

int onHeaderValue(http_parser* p, const char* at, size_t len)
{
    auto* c = static_cast<Collected*>(p->data);
    // The count advances on the value, so a name and its value share an index. The whole corpus
    // goes to one execute call.
    if (c->headers < 64) {
        c->values[c->headers] = at;
        c->valueLen[c->headers] = len;
        ++c->headers;
    }
    return 0;
}

int onBody(http_parser* p, const char* at, size_t len)
{
    // As the libtvrhttp side reads each body into the sink from its start.
    auto* c = static_cast<Collected*>(p->data);
    // The offset modulo 32768 and the length capped at 32768 keep the copy inside the 65536-byte
    // sink: the furthest byte is 32767 + 32767 = 65534. For example, bodyOfMessage 40000 starts at
    // 7232.
    memcpy(sink + c->bodyOfMessage % 32768, at, len > 32768 ? 32768 : len);
    c->bodyOfMessage += len;
    c->body += len;
    return 0;
}

int onMessageBegin(http_parser* p)
{
    auto* c = static_cast<Collected*>(p->data);
    // Reset per message, so header indices and the sink offset start at zero for each.
    c->headers = 0;
    c->bodyOfMessage = 0;
    return 0;
}

int onMessageComplete(http_parser* p)
{
    ++static_cast<Collected*>(p->data)->messages;
    return 0;
}

void runHttpParser(benchmark::State& state, http_parser_type type, const std::string& bytes)
{
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_message_begin = onMessageBegin;
    settings.on_header_field = onHeaderField;
    settings.on_header_value = onHeaderValue;
    settings.on_body = onBody;
    settings.on_message_complete = onMessageComplete;
    // Lives across passes, so messages totals all of them, like the libtvrhttp side's counter.
    Collected c;
    for (auto _ : state) {
        http_parser parser;
        http_parser_init(&parser, type);
        parser.data = &c;
        size_t done = http_parser_execute(&parser, &settings, bytes.data(), bytes.size());
        // Anything short of consuming every byte without error counts as failure.
        if (done != bytes.size() || parser.http_errno != HPE_OK) {
            state.SkipWithError("http-parser refused the corpus");
            break;
        }
    }
    // http-parser keeps no buffer, so a connection holds just the parser struct.
    state.counters["bytes_per_connection"] = sizeof(http_parser);
    state.SetItemsProcessed(static_cast<int64_t>(c.messages));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_HttpParserRequests(benchmark::State& state)
{
    runHttpParser(state, HTTP_REQUEST, corpus(false));
}

void BM_HttpParserReplies(benchmark::State& state)
{
    runHttpParser(state, HTTP_RESPONSE, corpus(true));
}

// Heap held while a body is open (its stream and state), measured once.
void BM_TvrhttpBodyMemory(benchmark::State& state)
{
    // The comma operator builds the replies first when needed, then copies the reply with the
    // 1200-byte page.
    std::string bytes = replySamples[0].empty() ? (buildReplies(), replySamples[0]) : replySamples[0];
    size_t delta = 0;
    for (auto _ : state) {
        http_reply_t rp{};
        http_replyInitialize(&rp);
        http_replyModeSet(&rp, HTTP_MSG_READ);
        FILE* in = fmemopen(bytes.data(), bytes.size(), "r");
        http_replyStreamSet(&rp, in);
        // Parses the head until the state reaches the body. This relies on HTTP_MSG_BODY being
        // ordered after the head states.
        while (rp.message._state < HTTP_MSG_BODY)
            http_replyParse(&rp);
        // Only opening the body stream happens between the two readings.
        size_t before = mallinfo2().uordblks;
        FILE* body = http_replyBody(&rp);
        delta = mallinfo2().uordblks - before;
        fclose(body);
        fclose(in);
        http_replyCleanup(&rp);
    }
    state.counters["bytes_while_body_open"] = static_cast<double>(delta);
}

BENCHMARK(BM_TvrhttpRequests);
BENCHMARK(BM_HttpParserRequests);
BENCHMARK(BM_TvrhttpReplies);
BENCHMARK(BM_HttpParserReplies);
BENCHMARK(BM_TvrhttpBodyMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
