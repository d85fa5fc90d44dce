// The write-done step: a finished reply completes the exchange, and the
// connection is kept for the next request or closed.
#include "message/message_internal.h"
#include "server/server_internal.h"
#include "trace.h"

#include <dmbus/sl/protocol.h>
#include <tvrhttp/body.h>

#include <cstring>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

using namespace tvrhttp;

namespace {

bool gone(peer_info_t* peer)
{
    return peer_type(peer) == peer_type_deleted;
}

}  // namespace

bool srv_requestAsksClose(http_request_t* rq)
{
    // The "close" token in any Connection header, read in the store: asked
    // on every request, so nothing is allocated for it.
    http_message_t* msg = &rq->msg;
    for (char* rec = msg->_hdrStart; rec && msg->_hdrEnd && rec < msg->_hdrEnd; rec = msg_recordAfter(rec)) {
        if (static_cast<unsigned char>(*rec) != HTTP_HDR_CONNECTION)
            continue;
        for (const char* p = msg_recordValue(rec); *p;) {
            p += strspn(p, " \t,");
            size_t len = strcspn(p, ",");
            size_t word = len;
            while (word > 0 && (p[word - 1] == ' ' || p[word - 1] == '\t'))
                --word;
            if (word == 5 && strncasecmp(p, "close", 5) == 0)
                return true;
            p += len;
        }
    }
    return false;
}

namespace {

}  // namespace

bool srv_inputPending(peer_info_t* peer, FILE* in)
{
    size_t held = 0;
    peer_inputData(peer, &held);
#if defined(__GLIBC__) && !defined(__UCLIBC__)
    if (in && in->_IO_read_ptr < in->_IO_read_end)
        return true;
#else
    (void) in;
    return true;
#endif
    int queued = 0;
    return held > 0 || ioctl(peer_getFd(peer), FIONREAD, &queued) != 0 || queued > 0;
}

namespace {

// After the last reply: reads and drops what the client still sends until
// it closes (or the linger time ends, see the sweep).
bool handleLinger(peer_info_t* peer)
{
    srv_peerContext_t* ctx = srv_context(peer);
    FILE* in = peer_inStream(peer);
    char buf[4096];
    while (in && fread(buf, 1, sizeof buf, in) > 0) {
    }
    if (!in || feof(in)) {
        peer_destroy(peer);
        return true;
    }
    clearerr(in);
    (void) ctx;
    return true;
}

void keep(srv_peerContext_t* ctx)
{
    http_request_t* rq = &ctx->rq;
    http_reply_t* rp = &ctx->rp;
    HT_INFO(zone::server, "no, prepare to handle new request");
    http_requestReset(rq);
    http_replyReset(rp);
    rq->msg.paused = HTTP_MSG_RESUME;
    ctx->_asksClose = 0;
    rp->message.mode = HTTP_MSG_WRITE;
    rq->msg.mode = HTTP_MSG_READ;
    rp->message.owner = rq->msg.owner = ctx->srv;
    rp->message.ownerType = rq->msg.ownerType = HTTP_MSG_SERVER;
    // A request that came along with the last one is raised as a read
    // event by the loop once the read handler is back.
    srv_setReader(ctx, srv_handleRead);
    peer_setEventHandler(ctx->_peer, peer_event_write_done, 2, nullptr);
    peer_setEventHandler(ctx->_peer, peer_event_write, 2, nullptr);
    srv_setState(ctx, HTTP_SERVER_ACCEPTED);
    ctx->_writing = 0;
    srv_meterStop(ctx);
    ctx->_kept = 1;
    srv_waitRelease(ctx);
    ctx->_idleSince = srv_now();
    srv_armDeadline(ctx, srv_idleTimeout(ctx->srv));
}

}  // namespace

void srv_closeAfterReply(srv_peerContext_t* ctx, bool requestComplete)
{
    peer_info_t* peer = ctx->_peer;
    if (requestComplete && !srv_inputPending(peer, http_requestStream(&ctx->rq))) {
        peer_destroy(peer);
        return;
    }
    // Closing with unread input would reset the connection, and the client
    // could lose the reply still on its way.
    HT_INFO(zone::server, "closing connection once the client has read the reply");
    ctx->_closing = 1;
    ctx->_writing = 0;
    ctx->_tookAt = srv_now();
    ctx->_outSeen = 0;
    if (!ctx->_rate.reply)
        srv_meterStart(ctx, ctx->_tookAt, true);
    shutdown(peer_getFd(peer), SHUT_WR);
    peer_setEventHandler(peer, peer_event_write_done, 2, nullptr);
    peer_setEventHandler(peer, peer_event_write, 2, nullptr);
    srv_setReader(ctx, handleLinger);
    unsigned linger = srv_idleTimeout(ctx->srv);
    srv_armDeadline(ctx, linger < 5000 ? linger : 5000);
}

void srv_setDrainHook(http_reply_t* rp, void (*drain)(void* arg), void* arg)
{
    srv_peerContext_t* ctx = srv_contextOfReply(rp);
    if (!ctx)
        return;
    ctx->_drain = drain;
    ctx->_drainArg = drain ? arg : nullptr;
}

void srv_cutReply(http_reply_t* rp)
{
    srv_peerContext_t* ctx = srv_contextOfReply(rp);
    if (!ctx || ctx->_closing || ctx->_cut)
        return;
    HT_NOTICE(zone::server, "reply broke off, closing connection once what was sent is out (%d)",
              peer_getFd(ctx->_peer));
    ctx->_cut = 1;
    // Nothing more is written into it, nor read for it.
    rp->message._state = HTTP_MSG_ERROR;
    ctx->_drain = nullptr;
    ctx->_drainArg = nullptr;
    srv_setReader(ctx, nullptr);
    srv_watchWriting(ctx);
    if (peer_outputPending(ctx->_peer) == 0)
        srv_closeAfterReply(ctx, false);
    else
        peer_setEventHandler(ctx->_peer, peer_event_write_done, 2, srv_handleWriteDone);
}

void srv_replyFinished(http_reply_t* rp)
{
    srv_peerContext_t* ctx = srv_contextOfReply(rp);
    if (!ctx || ctx->_closing || ctx->state < HTTP_SERVER_RECEIVING_REQUEST || ctx->state > HTTP_SERVER_SENDING_REPLY)
        return;
    // Whatever the reply's last bytes were, the loop raises a write done
    // once the output is empty, now or later.
    if (!gone(ctx->_peer))
        peer_setEventHandler(ctx->_peer, peer_event_write_done, 2, srv_handleWriteDone);
}

bool srv_handleWriteDone(peer_info_t* peer)
{
    srv_peerContext_t* ctx = srv_context(peer);
    if (!ctx)
        return true;
    srv_checkOwnership(ctx);
    HT_INFO(zone::server, "connection output buffer is empty (%d)", peer_getFd(peer));
    if (ctx->_closing)
        return true;
    if (ctx->_cut) {
        // All that was queued of a reply that broke off is out.
        srv_closeAfterReply(ctx, false);
        return true;
    }
    http_messageParseState_t replyState = http_replyState(&ctx->rp);

    if (ctx->state == HTTP_SERVER_ERROR) {
        // The answer to a refused head.
        if (replyState == HTTP_MSG_ERROR)
            return false;
        if (replyState == HTTP_MSG_DONE)
            srv_closeAfterReply(ctx, false);
        return true;
    }
    // The reply may end while the request is still coming (its write-done
    // handling starts with the program's answer).
    if (ctx->state != HTTP_SERVER_RECEIVING_REQUEST && ctx->state != HTTP_SERVER_REQUEST_RECEIVED)
        srv_expectState(ctx, HTTP_SERVER_SENDING_REPLY);
    if (replyState == HTTP_MSG_ERROR)
        return false;
    if (replyState != HTTP_MSG_DONE) {
        srv_noteWritten(ctx);
        if (ctx->_drain) {
            ctx->_drain(ctx->_drainArg);
            if (gone(peer))
                return true;
        }
        return true;
    }

    srv_completeExchange(ctx);
    return true;
}

bool srv_keepsAlive(srv_peerContext_t* ctx)
{
    http_request_t* rq = &ctx->rq;
    // Beyond the request's wish and its version: a request not read to its
    // end must never have its rest read as the next request, and a reply
    // that ends with the connection has to end it.
    return !ctx->srv->exit && http_requestState(rq) == HTTP_MSG_DONE && !ctx->_asksClose &&
           http_requestVersion(rq)->minor != 0 && body_type(&ctx->rp.message) != HTTP_BODY_CLOSE;
}

bool srv_completeExchange(srv_peerContext_t* ctx)
{
    http_server_t* srv = ctx->srv;
    http_request_t* rq = &ctx->rq;
    http_reply_t* rp = &ctx->rp;
    peer_info_t* peer = ctx->_peer;
    HT_INFO(zone::server, "response sent");
    // A reply finished already has nothing left to send or close.
    if (http_replyState(rp) != HTTP_MSG_DONE || rp->message.body)
        http_replyDone(rp);
    if (http_requestState(rq) == HTTP_MSG_DONE && rq->msg.body)
        fclose(rq->msg.body);
    bool complete = http_requestState(rq) == HTTP_MSG_DONE;
    ctx->_drain = nullptr;
    ctx->_drainArg = nullptr;
    if (srv->replyDoneHandler) {
        HT_INFO(zone::server, "calling reply done handler");
        srv->replyDoneHandler(rp, rq);
        if (gone(peer))
            return false;
    }
    rp->message._state = HTTP_MSG_SENT;
    srv_setState(ctx, HTTP_SERVER_REPLY_SENT);
    srv->requestCount++;

    HT_INFO(zone::server, "do we need to close connection ? ");
    if (srv_keepsAlive(ctx)) {
        keep(ctx);
        return true;
    }
    HT_INFO(zone::server, "yes, closing connection");
    srv_setState(ctx, HTTP_SERVER_CLOSE);
    srv_closeAfterReply(ctx, complete);
    return false;
}
