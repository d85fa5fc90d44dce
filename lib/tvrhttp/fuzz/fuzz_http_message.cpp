// libFuzzer entry: any bytes as a received request or reply (the first byte
// chooses which, and whether the reply answers HEAD), read whole and one
// byte per read. Both readings must agree on everything; the accepted head
// then goes through every typed header codec and the target's parameters,
// and a body limit must take exactly the bodies that fit it. The server's
// own check for "close" must see what the Connection codec sees.
#include "fuzz_support.h"
#include "server/server_internal.h"

namespace {

const http_headerCode_t typed[] = {HTTP_HDR_CONTENT_TYPE, HTTP_HDR_CONTENT_DISPOSITION, HTTP_HDR_CONNECTION,
                                   HTTP_HDR_DATE,         HTTP_HDR_COOKIE,              HTTP_HDR_SET_COOKIE,
                                   HTTP_HDR_CONTENT_LENGTH, HTTP_HDR_TRANSFER_ENCODING,  HTTP_HDR_ETAG};

// Room for the largest holder.
union Holder {
    http_header_t header;
    http_hdrContentType_t contentType;
    http_hdrContentDisposition_t disposition;
    http_hdrCookie_t cookie;
    http_hdrDate_t date;
};

void exerciseTyped(http_message_t* msg)
{
    for (http_headerCode_t code : typed) {
        Holder h;
        memset(&h, 0, sizeof h);
        h.header.code = code;
        http_msgHeader(msg, &h.header);
        http_hdrCleanup(&h.header);
    }
}

Outcome run(const uint8_t* data, size_t size, bool reply, bool head, bool drip, bool exercise, uint64_t limit = 0)
{
    Source src{data, size};
    Outcome out;
    if (reply) {
        http_reply_t rp{};
        http_replyInitialize(&rp);
        http_replyRequestMethodSet(&rp, head ? HTTP_METHOD_HEAD : HTTP_METHOD_GET);
        out = readOne(&rp.message, src, drip, limit);
        out.status = rp.statusCode;
        out.phrase = rp.reasonPhrase ? rp.reasonPhrase : "(null)";
        if (exercise && out.headOk)
            exerciseTyped(&rp.message);
        http_replyCleanup(&rp);
    } else {
        http_request_t rq{};
        http_requestInitialize(&rq);
        out = readOne(&rq.msg, src, drip, limit);
        out.method = rq.method;
        out.path = rq.uri.path ? rq.uri.path : "(null)";
        const char* q = http_uriQueryString(&rq.uri);
        out.query = q ? q : "(null)";
        if (exercise && out.headOk) {
            http_hdrConnection_t conn{};
            conn.header.code = HTTP_HDR_CONNECTION;
            bool typedClose = http_msgHeader(&rq.msg, &conn.header) == 0 && (conn.connection & HTTP_CONNECTION_CLOSE);
            http_hdrCleanup(&conn.header);
            if (typedClose && !srv_requestAsksClose(&rq)) {
                fprintf(stderr, "the codec reads close in Connection, the server's check does not\n");
                abort();
            }
            exerciseTyped(&rq.msg);
            char *name, *value;
            while (http_uriNextParameter(&rq.uri, &name, &value) == 0) {
            }
            char* s = http_uriSerialize(&rq.uri);
            free(s);
        }
        http_requestCleanup(&rq);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    bool reply = data[0] & 1, head = data[0] & 2;
    Outcome whole = run(data + 1, size - 1, reply, head, false, true);
    Outcome drip = run(data + 1, size - 1, reply, head, true, false);
    if (!(whole == drip)) {
        fprintf(stderr, "whole and byte-by-byte readings differ: head %d/%d status %d/%d state %d/%d body %zu/%zu "
                        "errno %d/%d\n",
                whole.headOk, drip.headOk, whole.errorStatus, drip.errorStatus, whole.state, drip.state,
                whole.body.size(), drip.body.size(), whole.bodyErrno, drip.bodyErrno);
        abort();
    }
    checkBodyLimit(whole, [&](uint64_t limit) { return run(data + 1, size - 1, reply, head, false, false, limit); });
    return 0;
}
