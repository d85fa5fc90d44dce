// The read step: one request at a time, its head line by line, then its
// body through the program's body handler.
#include "message/message_internal.h"
#include "progress/progress.h"
#include "server/server_internal.h"
#include "trace.h"

#include <dmbus/sl/protocol.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <strings.h>

using namespace tvrhttp;

namespace {

bool gone(peer_info_t* peer)
{
    return peer_type(peer) == peer_type_deleted;
}

bool expectsContinue(http_request_t* rq)
{
    const char* expect = http_requestHeaderValue(rq, "Expect");
    return expect && strcasecmp(expect, "100-continue") == 0;
}

enum class Step { go, stop, fail };

// The head is complete: the program takes the request.
Step headDone(srv_peerContext_t* ctx)
{
    http_request_t* rq = &ctx->rq;
    http_reply_t* rp = &ctx->rp;
    peer_info_t* peer = ctx->_peer;
    http_version_t* v = http_requestVersion(rq);
    http_replyVersionSet(rp, v->major, v->minor);
    http_replyRequestMethodSet(rp, http_requestMethod(rq));
    // A connection known to end after this exchange says so in the reply.
    ctx->_asksClose = srv_requestAsksClose(rq);
    if (ctx->srv->exit || v->minor == 0 || ctx->_asksClose) {
        msg_storeOwnHeader(&rp->message, HTTP_HDR_CONNECTION, "close", 5);
    }
    // The head is in: a body's own timeouts run from here, and no request
    // waits for the program.
    srv_armDeadline(ctx, 0);
    if (http_requestState(rq) == HTTP_MSG_BODY)
        srv_bodyBegins(ctx);
    int rc = ctx->srv->requestHandler(rq, rp);
    if (gone(peer))
        return Step::stop;
    if (rc < 0)
        return Step::fail;
    // From now on a reply that ends before the request completes the
    // exchange too (an early refusal, a file).
    peer_setEventHandler(peer, peer_event_write_done, 2, srv_handleWriteDone);
    // A client that waits for leave to send its body gets it when nobody
    // has answered yet and the request is to be read.
    if (http_requestState(rq) == HTTP_MSG_BODY && http_replyState(rp) == HTTP_MSG_INIT &&
        rq->msg.paused == HTTP_MSG_RESUME && v->major == 1 && v->minor >= 1 && expectsContinue(rq)) {
        HT_INFO(zone::server, "sending 100 Continue");
        fputs("HTTP/1.1 100 Continue\r\n\r\n", http_replyStream(rp));
    }
    if (http_requestState(rq) == HTTP_MSG_DONE)
        srv_setState(ctx, HTTP_SERVER_REQUEST_RECEIVED);
    return Step::go;
}

Step srv_handleReadInit(srv_peerContext_t* ctx)
{
    http_request_t* rq = &ctx->rq;
    srv_expectState(ctx, HTTP_SERVER_ACCEPTED);
    rq->msg._bodyLimit = ctx->srv->maxBodySize ? ctx->srv->maxBodySize : HTTP_SERVER_DEFAULT_MAX_BODY_SIZE;
    int rc = http_requestParse(rq);
    int err = errno;
    if (rc >= 0) {
        // A request has begun once its first byte came (a kept connection
        // that only found no data is still waiting for one).
        bool begun = rq->msg._headRead > 0 || http_requestState(rq) != HTTP_MSG_INIT;
        if (begun && ctx->state != HTTP_SERVER_RECEIVING_REQUEST) {
            srv_setState(ctx, HTTP_SERVER_RECEIVING_REQUEST);
            ctx->_headSince = srv_now();
            srv_armDeadline(ctx, srv_headerTimeout(ctx->srv));
        }
        return Step::go;
    }
    if (err == ECONNRESET || feof(http_requestStream(rq))) {
        HT_NOTICE(zone::server, "keep-alive connection closed");
        peer_destroy(ctx->_peer);
        return Step::stop;
    }
    return srv_refuse(ctx, 0) ? Step::stop : Step::fail;
}

Step srv_handleReadHeader(srv_peerContext_t* ctx)
{
    http_request_t* rq = &ctx->rq;
    srv_expectState(ctx, HTTP_SERVER_RECEIVING_REQUEST);
    HT_INFO(zone::server, "reading enveloppe");
    if (http_requestParse(rq) < 0) {
        HT_NOTICE(zone::server, "unable to parse request");
        if (http_msgErrorStatus(&rq->msg))
            return srv_refuse(ctx, 0) ? Step::stop : Step::fail;
        return Step::fail;
    }
    if (http_requestState(rq) > HTTP_MSG_HEADER)
        return headDone(ctx);
    return Step::go;
}

Step srv_handleReadDone(srv_peerContext_t* ctx);

// The body failed: its framing broke or it grew past its limit, the
// connection broke, or the program's body handler gave up. Nothing more is
// read. A refusal (400, 413) is answered when nobody answered yet; an
// answer the program finished already goes out; either way the connection
// closes after it. A reply half written is cut.
Step bodyFailed(srv_peerContext_t* ctx)
{
    http_request_t* rq = &ctx->rq;
    if (rq->msg._state != HTTP_MSG_ERROR)
        rq->msg._state = HTTP_MSG_ERROR;  // never read on as the next request
    if (http_replyState(&ctx->rp) == HTTP_MSG_INIT)
        return srv_refuse(ctx, 0) ? Step::stop : Step::fail;
    if (http_replyState(&ctx->rp) != HTTP_MSG_DONE)
        return Step::fail;
    HT_NOTICE(zone::server, "request failed after its reply, closing connection once the reply is sent");
    return srv_handleReadDone(ctx);
}

Step srv_handleReadBody(srv_peerContext_t* ctx)
{
    http_request_t* rq = &ctx->rq;
    http_reply_t* rp = &ctx->rp;
    peer_info_t* peer = ctx->_peer;
    srv_expectState(ctx, HTTP_SERVER_RECEIVING_REQUEST);
    HT_INFO(zone::server, "should handle body");
    FILE* body = http_requestBody(rq);
    if (!body) {
        HT_ERROR(zone::server, "unable to open request body: %m");
        return Step::fail;
    }
    ctx->_bodyAt = srv_now();  // a read event: bytes came, or the end
    stream_progress before = progress_mark(body, http_requestStream(rq), peer);
    int rc = ctx->srv->requestBodyHandler ? ctx->srv->requestBodyHandler(rq, rp, body) : http_requestBodyDiscard(rq);
    if (gone(peer))
        return Step::stop;
    if (http_requestNeedMoreData(rq))
        clearerr(body);
    if (rq->msg.paused != HTTP_MSG_RESUME) {
        HT_INFO(zone::server, "request is paused, stop processing it");
        return Step::stop;
    }
    http_messageParseState_t state = http_requestState(rq);
    HT_INFO(zone::server, "handled body state is now %u", static_cast<unsigned>(state));
    if (rc < 0 || state == HTTP_MSG_DONE || state == HTTP_MSG_ERROR) {
        if (rq->msg.body == body)
            fclose(body);
        srv_setState(ctx, HTTP_SERVER_REQUEST_RECEIVED);
        return rc < 0 || http_requestState(rq) == HTTP_MSG_ERROR ? bodyFailed(ctx) : Step::go;
    }
    // A handler that took nothing, neither paused nor met the end of what
    // has arrived would be called again for ever.
    if (!http_requestNeedMoreData(rq) && !progress_moved(before, progress_mark(body, http_requestStream(rq), peer))) {
        HT_ERROR(zone::server, "request body handler read nothing, closing connection");
        return Step::fail;
    }
    return Step::go;
}

// Replies are finished at once, before their bytes left, while this much
// waits to go out at most: the next request of a busy keep-alive client is
// then read in the same pass. Above it the exchange ends at write done, so
// that a client that sends without reading cannot make the queue grow.
constexpr size_t finishQueued = 64 * 1024;

// The request has been read whole: its reply's end is awaited. What the
// client sends meanwhile (a pipelined request, its end) stays unread until
// the connection is ready for it.
Step srv_handleReadDone(srv_peerContext_t* ctx)
{
    http_request_t* rq = &ctx->rq;
    if (rq->msg.body)
        fclose(rq->msg.body);
    if (ctx->state == HTTP_SERVER_RECEIVING_REQUEST)
        srv_setState(ctx, HTTP_SERVER_REQUEST_RECEIVED);
    srv_expectState(ctx, HTTP_SERVER_REQUEST_RECEIVED);
    HT_INFO(zone::server, "finished processing message");
    size_t queued = http_replyState(&ctx->rp) == HTTP_MSG_DONE ? peer_outputPending(ctx->_peer) : SIZE_MAX;
    bool keeps = queued != SIZE_MAX && srv_keepsAlive(ctx);
    // A connection that ends with this exchange ends at once when all of
    // its reply goes out now (switching to direct io sends the queue), not
    // a pass later.
    if (queued != SIZE_MAX && queued > 0 && !keeps && peer_setStreamType(ctx->_peer, peer_stream_direct_io) &&
        peer_setStreamType(ctx->_peer, peer_stream_buffered_io))
        queued = peer_outputPending(ctx->_peer);
    if (queued != SIZE_MAX && (keeps ? queued <= finishQueued : queued == 0)) {
        srv_setState(ctx, HTTP_SERVER_SENDING_REPLY);
        return srv_completeExchange(ctx) ? Step::go : Step::stop;
    }
    srv_setReader(ctx, nullptr);
    peer_setEventHandler(ctx->_peer, peer_event_write_done, 2, srv_handleWriteDone);
    srv_setState(ctx, HTTP_SERVER_SENDING_REPLY);
    srv_watchWriting(ctx);
    srv_watchLeaving(ctx);
    return Step::stop;
}

}  // namespace

bool srv_handleRead(peer_info_t* peer)
{
    srv_peerContext_t* ctx = srv_context(peer);
    if (!ctx)
        return true;
    srv_checkOwnership(ctx);
    HT_INFO(zone::server, "connection available for read (%d)", peer_getFd(peer));
    if (ctx->_closing)
        return true;
    if (ctx->state > HTTP_SERVER_REQUEST_RECEIVED) {
        HT_INFO(zone::server, "client closed the connection or tried to pipeline requests");
        peer_destroy(peer);
        return true;
    }
    http_request_t* rq = &ctx->rq;
    while (rq->msg.paused == HTTP_MSG_RESUME) {
        Step step;
        switch (http_requestState(rq)) {
        case HTTP_MSG_INIT:
            if (ctx->srv->exit) {
                peer_destroy(peer);
                return true;
            }
            step = srv_handleReadInit(ctx);
            break;
        case HTTP_MSG_HEADER:
            step = srv_handleReadHeader(ctx);
            break;
        case HTTP_MSG_BODY:
            step = srv_handleReadBody(ctx);
            break;
        case HTTP_MSG_DONE:
            // The body may be parsed to its end while the handler, paused
            // or temporized, has not read all of it yet: it gets the rest.
            if (rq->msg.body && ctx->state == HTTP_SERVER_RECEIVING_REQUEST)
                step = srv_handleReadBody(ctx);
            else
                step = srv_handleReadDone(ctx);
            break;
        default:
            HT_ERROR(zone::server, "unknown state");
            return false;
        }
        if (step == Step::fail)
            return false;
        if (step == Step::stop || gone(peer))
            break;
        if (http_requestNeedMoreData(rq)) {
            HT_INFO(zone::server, "more data is needed");
            break;
        }
    }
    if (!gone(peer) && rq->msg.paused == HTTP_MSG_TEMPORIZE) {
        rq->msg.paused = HTTP_MSG_RESUME;
        srv_kick(ctx);
    }
    return true;
}

// A request the parser or the body reader refused (400, 413, 414, 431,
// 501, 505), or a newcomer with no room (503), is answered behind whatever
// the connection still sends, and the connection closes after the answer.
bool srv_refuse(srv_peerContext_t* ctx, int status)
{
    srv_setState(ctx, HTTP_SERVER_ERROR);
    if (!status)
        status = http_msgErrorStatus(&ctx->rq.msg);
    http_reply_t* rp = &ctx->rp;
    if (!status || http_replyState(rp) != HTTP_MSG_INIT)
        return false;
    HT_NOTICE(zone::server, "refusing request with status %d", status);
    srv_setReader(ctx, nullptr);
    // Headers staged for the program's answer are not the refusal's.
    http_replyReset(rp);
    http_replyVersionSet(rp, 1, 1);
    http_replyRequestMethodSet(rp, HTTP_METHOD_ERROR);
    if (http_replyHeaderValueSet(rp, "Connection", "close") != 0 ||
        (status == HTTP_SC_SERVICE_UNAVAILABLE && http_replyHeaderValueSet(rp, "Retry-After", "1") != 0) ||
        http_replyWithDefault(rp, static_cast<http_statusCode_t>(status)) != 0)
        return false;
    peer_setEventHandler(ctx->_peer, peer_event_write_done, 2, srv_handleWriteDone);
    srv_watchWriting(ctx);
    return true;
}
