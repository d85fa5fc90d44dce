// Attaching a client to its peer, binding an exchange, stopping.
#include "client/client_internal.h"
#include "trace.h"
#include "utils/kick.h"

#include <dmbus/sl/protocol.h>
#include <dmbus/utils/error.h>

#include <cstdlib>

using namespace tvrhttp;

extern "C" {

// Indexed by http_clientState_t; stateName checks the index before it uses this table.
const char* const clientStateStrings[HTTP_CLIENT_COUNT] = {
    "INIT", "SENDING_REQUEST", "REQUEST_SENT", "RECEIVING_REPLY", "REPLY_RECEIVED", "CLOSED", "ERROR",
};

}  // extern "C"

namespace {

const char* stateName(http_clientState_t state)
{
    auto i = static_cast<unsigned>(state);
    return i < HTTP_CLIENT_COUNT ? clientStateStrings[i] : "UNKNOWN";
}

// Returns the context only while the peer's user data is a context that names both this client and
// this peer; otherwise it returns null.
cl_peerContext_t* contextOf(http_client_t* cl)
{
    if (!cl || !cl->peer)
        return nullptr;
    auto* ctx = static_cast<cl_peerContext_t*>(peer_getUserData(cl->peer));
    return ctx && ctx->cl == cl && ctx->_peer == cl->peer ? ctx : nullptr;
}

// Timer callback armed by cl_resumeRead. It does nothing if reading was held again or the context
// was detached meanwhile, and destroys the peer on a failed read unless the peer is already
// deleted.
void kicked(dmbus_timer_t*, void* data)
{
    auto* ctx = static_cast<cl_peerContext_t*>(data);
    peer_info_t* peer = ctx->_peer;
    if (ctx->_readHeld || !cl_attached(peer, ctx))
        return;
    if (!cl_handleRead(peer) && peer_type(peer) != peer_type_deleted)
        peer_destroy(peer);
}

// The states in which reply bytes are expected.
bool reading(const http_client_t* cl)
{
    return cl->state == HTTP_CLIENT_REQUEST_SENT || cl->state == HTTP_CLIENT_RECEIVING_REPLY;
}

}  // namespace

void cl_setState(http_client_t* cl, http_clientState_t state)
{
    HT_INFO(zone::client, "switch client state from %s to %s", stateName(cl->state), stateName(state));
    cl->state = state;
}

// Only logs a mismatch; the state is left unchanged.
void cl_expectState(http_client_t* cl, http_clientState_t expected)
{
    if (cl->state != expected)
        HT_ERROR(zone::client, "wrong client state: %s, should be %s", stateName(cl->state), stateName(expected));
}

void cl_checkOwnership(cl_peerContext_t* ctx)
{
    if (ctx->rp && (ctx->rp->message.owner != ctx->cl || ctx->rp->message.ownerType != HTTP_MSG_CLIENT))
        HT_FATAL_NOZONE("reply is not owned by client");
    if (ctx->rq && (ctx->rq->msg.owner != ctx->cl || ctx->rq->msg.ownerType != HTTP_MSG_CLIENT))
        HT_FATAL_NOZONE("request is not owned by client");
}

bool cl_attached(peer_info_t* peer, const cl_peerContext_t* ctx)
{
    return peer_type(peer) != peer_type_deleted && peer_getUserData(peer) == ctx;
}

// This neither frees the context nor removes the close handler; both are left to the caller.
void cl_detach(peer_info_t* peer, cl_peerContext_t* ctx)
{
    peer_setUserData(peer, nullptr);
    if (ctx->cl && ctx->cl->peer == peer)
        ctx->cl->peer = nullptr;
}

void cl_freeContext(cl_peerContext_t* ctx)
{
    // The kick timer belongs to the context and is destroyed with it.
    if (ctx->_kick)
        dmbus_timer_destroy(ctx->_kick);
    free(ctx);
}

void cl_holdRead(http_client_t* cl)
{
    cl_peerContext_t* ctx = contextOf(cl);
    if (!ctx || ctx->_readHeld)
        return;
    ctx->_readHeld = 1;
    // With no read handler the loop raises no read events; the reply's bytes wait in the peer.
    peer_setEventHandler(cl->peer, peer_event_read, 1, nullptr);
}

void cl_resumeRead(http_client_t* cl)
{
    cl_peerContext_t* ctx = contextOf(cl);
    if (!ctx || !ctx->_readHeld)
        return;
    ctx->_readHeld = 0;
    // Outside the reading states only the flag is cleared: cl_handleWriteDone sets the read
    // handler once the request is sent, and it checks this flag.
    if (!reading(cl))
        return;
    peer_setEventHandler(cl->peer, peer_event_read, 1, cl_handleRead);
    // What waits in the reply's streams raises no event of its own.
    tvrhttp::kickSoon(ctx->_kick, kicked, ctx);
}

void cl_setDrainHook(http_client_t* cl, void (*drain)(void* arg), void* arg)
{
    cl_peerContext_t* ctx = contextOf(cl);
    if (!ctx)
        return;
    ctx->_drain = drain;
    // The argument is dropped together with the hook.
    ctx->_drainArg = drain ? arg : nullptr;
}

size_t cl_outputPending(http_client_t* cl)
{
    return cl && cl->peer ? peer_outputPending(cl->peer) : 0;
}

extern "C" {

TVRHTTP_API int http_clientStart(http_client_t* cl, peer_info_t* peer)
{
    if (!cl)
        return -1;
    // The client owns the peer it was started on: a start on another one
    // stops it first, so that the former connection is not left open.
    if (cl->peer && cl->peer != peer && contextOf(cl))
        http_clientStop(cl);
    // A restart on the same peer drops the old context without destroying the peer.
    if (cl_peerContext_t* old = contextOf(cl)) {
        if (old->_closeHandlerAdded)
            peer_removeCloseHandler(cl->peer, cl_handleClose);
        cl_detach(cl->peer, old);
        cl_freeContext(old);
    }
    cl->peer = peer;
    cl->state = HTTP_CLIENT_INIT;
    // calloc leaves _readHeld, _drain, _kick and _closeHandlerAdded at zero.
    auto* ctx = static_cast<cl_peerContext_t*>(calloc(1, sizeof(cl_peerContext_t)));
    if (!ctx) {
        HT_ERROR(zone::client, "unable to allocate resource for peer context: %m");
        return -1;
    }
    ctx->cl = cl;
    ctx->_peer = peer;
    if (peer_getUserData(peer))
        HT_WARNING(zone::client, "overwriting peer user data");
    // On failure cl->peer and the INIT state are already set but there is no context, so contextOf
    // returns null and http_clientRequest fails.
    if (!peer_setUserData(peer, ctx)) {
        free(ctx);
        return -1;
    }
    // The peer is the client's from now on (no bus protocol takes its
    // bytes), and its close is heard once, whatever the exchanges.
    peer_setEventHandler(peer, peer_event_read, 1, nullptr);
    // If adding the handler fails, http_clientRequest tries again.
    ctx->_closeHandlerAdded = peer_addCloseHandler(peer, cl_handleClose);
    return 0;
}

// Returns 1 once the exchange is bound and writing can begin, otherwise 0. A client in ERROR may
// start a new exchange.
TVRHTTP_API int http_clientRequest(http_client_t* cl, http_request_t* rq, http_reply_t* rp)
{
    HT_INFO(zone::client, "making connection");
    if (!cl || !rq || !rp)
        return 0;
    if (cl->state != HTTP_CLIENT_INIT && cl->state != HTTP_CLIENT_ERROR) {
        // The exchange in progress keeps its messages.
        cl_expectState(cl, HTTP_CLIENT_INIT);
        return 0;
    }
    cl_peerContext_t* ctx = contextOf(cl);
    if (!ctx) {
        dmbus_error = dmbus_error_invalid_parameter;
        cl_setState(cl, HTTP_CLIENT_ERROR);
        return 0;
    }
    ctx->rq = rq;
    ctx->rp = rp;
    ctx->rqStream = peer_outStream(cl->peer, false);
    // The reply stream is opened only if the request stream was.
    ctx->rpStream = ctx->rqStream ? peer_inStream(cl->peer) : nullptr;
    if (!ctx->rqStream || !ctx->rpStream) {
        HT_ERROR(zone::client, "unable to open reply stream: %m");
        cl_setState(cl, HTTP_CLIENT_ERROR);
        return 0;
    }
    // The reply is reset before it is bound to this client.
    http_replyReset(rp);
    rp->message.ownerType = HTTP_MSG_CLIENT;
    rp->message.owner = cl;
    rp->message.mode = HTTP_MSG_READ;
    rq->msg.mode = HTTP_MSG_WRITE;
    rq->msg.ownerType = HTTP_MSG_CLIENT;
    rq->msg.owner = cl;
    http_msgStreamSet(&rq->msg, ctx->rqStream);
    http_msgStreamSet(&rp->message, ctx->rpStream);
    msg_setPeer(&rq->msg, cl->peer);
    msg_setPeer(&rp->message, cl->peer);
    // Write-done events drive the request; cl_handleWriteDone sets the read handler once the
    // request is done.
    peer_setEventHandler(cl->peer, peer_event_write_done, 2, cl_handleWriteDone);
    if (!ctx->_closeHandlerAdded)
        ctx->_closeHandlerAdded = peer_addCloseHandler(cl->peer, cl_handleClose);
    cl_setState(cl, HTTP_CLIENT_SENDING_REQUEST);
    return 1;
}

TVRHTTP_API void http_clientStop(http_client_t* cl)
{
    HT_INFO(zone::client, "stopping client");
    if (!cl || !cl->peer)
        return;
    HT_INFO(zone::client, "removing client peer");
    peer_info_t* peer = cl->peer;
    cl_peerContext_t* ctx = contextOf(cl);
    // The close handler is removed and the context detached before the peer is destroyed, so
    // destroying it does not run cl_handleClose on a context that is freed here.
    if (ctx && ctx->_closeHandlerAdded)
        peer_removeCloseHandler(peer, cl_handleClose);
    if (ctx)
        cl_detach(peer, ctx);
    cl->peer = nullptr;
    peer_destroy(peer);
    if (ctx)
        cl_freeContext(ctx);
}

}  // extern "C"
