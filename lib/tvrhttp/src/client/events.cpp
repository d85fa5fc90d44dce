// The write-done and close steps of a client's peer.
#include "client/client_internal.h"
#include "trace.h"

using namespace tvrhttp;

bool cl_handleWriteDone(peer_info_t* peer)
{
    auto* ctx = static_cast<cl_peerContext_t*>(peer_getUserData(peer));
    if (!ctx)
        return true;
    cl_checkOwnership(ctx);
    http_client_t* cl = ctx->cl;
    HT_INFO(zone::client, "data written");
    cl_expectState(cl, HTTP_CLIENT_SENDING_REQUEST);
    http_messageParseState_t state = http_requestState(ctx->rq);
    HT_INFO(zone::client, "rq state: %i", static_cast<int>(state));
    if (state == HTTP_MSG_DONE) {
        HT_INFO(zone::client, "request sent");
        peer_setEventHandler(peer, peer_event_write_done, 2, nullptr);
        // Reply bytes that came early are raised by the loop as soon as
        // the read handler is set.
        if (!ctx->_readHeld)
            peer_setEventHandler(peer, peer_event_read, 1, cl_handleRead);
        cl_setState(cl, HTTP_CLIENT_REQUEST_SENT);
        return true;
    }
    if (state == HTTP_MSG_ERROR) {
        cl_setState(cl, HTTP_CLIENT_ERROR);
        return false;
    }
    if (ctx->_drain)
        ctx->_drain(ctx->_drainArg);
    return true;
}

bool cl_handleClose(peer_info_t* peer)
{
    auto* ctx = static_cast<cl_peerContext_t*>(peer_getUserData(peer));
    HT_INFO(zone::client, "connection closed");
    if (!ctx) {
        HT_INFO(zone::client, "everything has already been handled");
        return true;
    }
    cl_checkOwnership(ctx);
    http_client_t* cl = ctx->cl;
    http_request_t* rq = ctx->rq;
    http_reply_t* rp = ctx->rp;
    // Let go first: whatever the caller's handlers do next (a new request,
    // a stop) finds no connection.
    cl_detach(peer, ctx);
    switch (cl->state) {
    case HTTP_CLIENT_SENDING_REQUEST:
    case HTTP_CLIENT_REQUEST_SENT:
        HT_ERROR(zone::client, "client closed the connection and we received nothing from it");
        if (cl->errorHandler)
            cl->errorHandler(rp, rq);
        break;
    case HTTP_CLIENT_RECEIVING_REPLY:
        // Only a body that ends with the connection ends well here: a cut
        // head, or a body framed by its length or chunks, is a failure.
        if (http_replyState(rp) == HTTP_MSG_BODY && http_replyBodyType(rp) == HTTP_BODY_CLOSE) {
            HT_ERROR(zone::client, "client closed connection while receiving reply, assume reply is complete");
            if (FILE* body = http_replyBody(rp)) {
                if (cl->replyBodyHandler)
                    cl->replyBodyHandler(rp, rq, body);
                else
                    http_replyBodyDiscard(rp);
                if (rp->message.body == body)
                    fclose(body);
            }
            if (http_replyState(rp) != HTTP_MSG_ERROR && http_replyDone(rp) == 0) {
                cl_finish(ctx, peer, true);
                break;
            }
        }
        HT_ERROR(zone::client, "connection closed before the reply was complete");
        if (cl->errorHandler)
            cl->errorHandler(rp, rq);
        break;
    default:
        break;
    }
    cl_freeContext(ctx);
    return true;
}
