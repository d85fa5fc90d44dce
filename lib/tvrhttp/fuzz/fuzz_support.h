// What the fuzz targets share: a stream over the input that runs dry where
// the target says (EAGAIN, as a peer's stream does), and a reader that
// drives a message through head and body and records what came out.
#pragma once

#include <tvrhttp/tvrhttp.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The input as a stream: bytes up to `limit` are there, then EAGAIN; the
// end of the input is the end of the stream.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    size_t limit = 0;

    static ssize_t read(void* cookie, char* buffer, size_t n)
    {
        auto* s = static_cast<Source*>(cookie);
        if (s->pos >= s->size)
            return 0;
        if (s->pos >= s->limit) {
            errno = EAGAIN;
            return -1;
        }
        size_t k = std::min(n, s->limit - s->pos);
        memcpy(buffer, s->data + s->pos, k);
        s->pos += k;
        return static_cast<ssize_t>(k);
    }
    FILE* open()
    {
        cookie_io_functions_t io{};
        io.read = Source::read;
        return fopencookie(this, "r", io);
    }
    // One byte more when dripping, everything at once otherwise. false
    // when nothing more can come.
    bool more(bool drip)
    {
        if (limit >= size)
            return false;
        limit = drip ? limit + 1 : size;
        return true;
    }
};

struct Outcome {
    bool headOk = false;
    int errorStatus = 0;
    int state = 0;
    int method = 0;
    int status = 0;
    std::string path, query, phrase;
    std::vector<std::string> headers;
    int bodyType = -1;
    std::string body;
    bool bodyComplete = false;
    int bodyErrno = 0;

    bool operator==(const Outcome& o) const
    {
        return headOk == o.headOk && errorStatus == o.errorStatus && state == o.state && method == o.method &&
               status == o.status && path == o.path && query == o.query && phrase == o.phrase &&
               headers == o.headers && bodyType == o.bodyType && body == o.body &&
               bodyComplete == o.bodyComplete && bodyErrno == o.bodyErrno;
    }
};

// Runs one message of the input through a request or a reply record,
// with a bound on its body (0: none).
inline Outcome readOne(http_message_t* msg, Source& src, bool drip, uint64_t bodyLimit = 0)
{
    Outcome out;
    FILE* in = src.open();
    if (!in)
        abort();
    msg->_bodyLimit = bodyLimit;
    src.more(drip);
    http_msgStreamSet(msg, in);
    http_msgModeSet(msg, HTTP_MSG_READ);
    for (;;) {
        if (http_msgParse(msg) < 0) {
            out.errorStatus = http_msgErrorStatus(msg);
            out.state = msg->_state;
            fclose(in);
            return out;
        }
        if (msg->_state == HTTP_MSG_BODY || msg->_state == HTTP_MSG_DONE)
            break;
        if (msg->needMoreData && !src.more(drip)) {
            out.state = -1;  // waits for ever
            fclose(in);
            return out;
        }
    }
    out.headOk = true;
    out.bodyType = msg->bodyType;
    const char *name, *value;
    http_msgHeadersReset(msg);
    while (http_msgHeadersNext(msg, &name, &value) == 0)
        out.headers.push_back(std::string(name) + ":" + value);
    if (msg->_state == HTTP_MSG_BODY) {
        FILE* body = http_msgBody(msg);
        if (!body) {
            out.bodyErrno = errno;
        } else {
            char buf[64];
            for (;;) {
                size_t n = fread(buf, 1, sizeof buf, body);
                out.body.append(buf, n);
                if (n == sizeof buf)
                    continue;
                if (feof(body)) {
                    out.bodyComplete = true;
                    break;
                }
                if (msg->needMoreData && msg->_state != HTTP_MSG_ERROR) {
                    clearerr(body);
                    if (src.more(drip))
                        continue;
                    out.bodyErrno = -1;  // waits for ever
                    break;
                }
                out.bodyErrno = errno;
                break;
            }
            fclose(body);
        }
    }
    out.state = msg->_state;
    http_msgDone(msg);
    fclose(in);
    return out;
}

// A body read whole fits a limit of its own size and gives the same
// outcome; one byte less refuses it: 413 with the head for a declared
// length, a failed body that never completes for a chunked one.
template <typename Rerun>
void checkBodyLimit(const Outcome& whole, Rerun rerun)
{
    // A body that ends with its connection has no size to hold it to.
    bool framed = whole.bodyType == HTTP_BODY_NORMAL || whole.bodyType == HTTP_BODY_CHUNKED;
    if (!whole.headOk || !framed || !whole.bodyComplete || whole.body.size() < 2)
        return;
    if (!(rerun(whole.body.size()) == whole)) {
        fprintf(stderr, "a body within its limit reads differently\n");
        abort();
    }
    Outcome under = rerun(whole.body.size() - 1);
    bool refused = whole.bodyType == HTTP_BODY_NORMAL ? !under.headOk && under.errorStatus == 413
                                                      : under.headOk && !under.bodyComplete &&
                                                            under.state == HTTP_MSG_ERROR &&
                                                            under.body.size() < whole.body.size();
    if (!refused) {
        fprintf(stderr, "a body over its limit is not refused: head %d status %d complete %d state %d body %zu\n",
                under.headOk, under.errorStatus, under.bodyComplete, under.state, under.body.size());
        abort();
    }
}
