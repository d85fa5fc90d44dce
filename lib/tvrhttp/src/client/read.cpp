// The read step: the reply's head line by line (interim replies skipped),
// then its body through the caller's body handler.
#include "client/client_internal.h"
#include "progress/progress.h"
#include "trace.h"

#include <cerrno>

using namespace tvrhttp;

namespace {

enum class Step { go, wait, stop, fail };

bool interim(http_reply_t* rp)
{
    int code = static_cast<int>(rp->statusCode);
    return code >= 100 && code < 200 && code != 101;
}

// A reply that began and broke the protocol (refused, or cut inside its
// head) is told from a connection closed before any reply: a gateway
// answers the first 502 and the second 504.
Step headFailed(http_reply_t* rp)
{
    if (errno == EPIPE || http_msgErrorStatus(&rp->message))
        rp->message._errorStatus = HTTP_SC_BAD_GATEWAY;
    return Step::fail;
}

Step readHead(cl_peerContext_t* ctx, peer_info_t* peer)
{
    http_client_t* cl = ctx->cl;
    http_reply_t* rp = ctx->rp;
    if (http_replyState(rp) == HTTP_MSG_INIT) {
        if (cl->state != HTTP_CLIENT_RECEIVING_REPLY)
            cl_expectState(cl, HTTP_CLIENT_REQUEST_SENT);
        // The method says whether the reply can have a body (HEAD).
        http_replyRequestMethodSet(rp, http_requestMethod(ctx->rq));
        if (http_replyParse(rp) < 0)
            return headFailed(rp);
        if (cl->state != HTTP_CLIENT_RECEIVING_REPLY)
            cl_setState(cl, HTTP_CLIENT_RECEIVING_REPLY);
        return Step::go;
    }
    cl_expectState(cl, HTTP_CLIENT_RECEIVING_REPLY);
    HT_INFO(zone::client, "reading enveloppe");
    if (http_replyParse(rp) < 0)
        return headFailed(rp);
    if (http_replyState(rp) <= HTTP_MSG_HEADER)
        return Step::go;
    if (interim(rp)) {
        // 100 Continue and the like announce the reply; they are not it.
        HT_INFO(zone::client, "skipping interim reply %d", static_cast<int>(rp->statusCode));
        http_replyReset(rp);
        return Step::go;
    }
    int rc = cl->replyHandler(rp, ctx->rq);
    if (!cl_attached(peer, ctx))
        return Step::stop;
    return rc < 0 ? Step::fail : Step::go;
}

Step readBody(cl_peerContext_t* ctx, peer_info_t* peer)
{
    http_client_t* cl = ctx->cl;
    http_reply_t* rp = ctx->rp;
    cl_expectState(cl, HTTP_CLIENT_RECEIVING_REPLY);
    HT_INFO(zone::client, "should handle body");
    FILE* body = http_replyBody(rp);
    if (!body) {
        // An unknown transfer coding: the body cannot be framed.
        HT_ERROR(zone::client, "unable to open reply body: %m");
        return Step::fail;
    }
    stream_progress before = progress_mark(body, ctx->rpStream, peer);
    int rc = cl->replyBodyHandler ? cl->replyBodyHandler(rp, ctx->rq, body) : http_replyBodyDiscard(rp);
    if (!cl_attached(peer, ctx))
        return Step::stop;
    if (http_replyNeedMoreData(rp))
        clearerr(body);
    http_messageParseState_t state = http_replyState(rp);
    HT_INFO(zone::client, "handled body state is now %u", static_cast<unsigned>(state));
    if (rc < 0) {
        // The caller's own handler failed: no reply is reported, and the
        // connection, whose bytes are no longer in step, is given up.
        if (rp->message.body == body)
            fclose(body);
        cl_setState(cl, HTTP_CLIENT_ERROR);
        return Step::fail;
    }
    if (state == HTTP_MSG_DONE) {
        if (rp->message.body == body)
            fclose(body);
        cl_setState(cl, HTTP_CLIENT_REPLY_RECEIVED);
        return Step::go;
    }
    if (state == HTTP_MSG_ERROR)
        return Step::fail;
    if (ctx->_readHeld)
        return Step::stop;
    if (!http_replyNeedMoreData(rp) && !progress_moved(before, progress_mark(body, ctx->rpStream, peer))) {
        HT_ERROR(zone::client, "reply body handler read nothing, closing connection");
        return Step::fail;
    }
    return Step::go;
}

}  // namespace

void cl_finish(cl_peerContext_t* ctx, peer_info_t* peer, bool closing)
{
    http_client_t* cl = ctx->cl;
    cl_setState(cl, HTTP_CLIENT_REPLY_RECEIVED);
    HT_INFO(zone::client, "finished processing message");
    if (!closing)
        peer_setEventHandler(peer, peer_event_read, 1, nullptr);
    http_request_t* rq = ctx->rq;
    http_reply_t* rp = ctx->rp;
    if (cl->replyDoneHandler) {
        HT_INFO(zone::client, "calling reply done handler");
        cl->replyDoneHandler(rp, rq);
        if (!closing && !cl_attached(peer, ctx))
            return;  // stopped by the caller
    }
    http_requestReset(rq);
    http_replyReset(rp);
    cl_setState(cl, HTTP_CLIENT_INIT);
    if (cl->readyHandler) {
        HT_INFO(zone::client, "calling reply done handler");
        cl->readyHandler();
    }
}

bool cl_handleRead(peer_info_t* peer)
{
    auto* ctx = static_cast<cl_peerContext_t*>(peer_getUserData(peer));
    if (!ctx)
        return true;
    cl_checkOwnership(ctx);
    HT_INFO(zone::client, "connection available for read (socket %d %d)", peer_getFd(peer),
            ctx->rpStream ? fileno(ctx->rpStream) : -1);
    http_reply_t* rp = ctx->rp;
    for (;;) {
        Step step;
        switch (http_replyState(rp)) {
        case HTTP_MSG_INIT:
        case HTTP_MSG_HEADER:
            step = readHead(ctx, peer);
            break;
        case HTTP_MSG_BODY:
            step = readBody(ctx, peer);
            break;
        case HTTP_MSG_DONE:
            cl_finish(ctx, peer, false);
            return true;
        default:
            HT_ERROR(zone::client, "unknown state: %i", static_cast<int>(http_replyState(rp)));
            return false;
        }
        if (step == Step::fail)
            return false;
        if (step == Step::stop)
            return true;
        if (http_replyNeedMoreData(rp) && http_replyState(rp) != HTTP_MSG_DONE)
            return true;
    }
}
