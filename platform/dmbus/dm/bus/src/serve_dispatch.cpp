// Served requests: identity, dispatch to the handler table, lifetime.
#include <unistd.h>

#include <algorithm>

#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>

#include "bus_internal.h"
#include "context_notify.h"

using namespace dmbus;
using namespace dmbus::bus;

static request_handler_t slotFor(dmbus_t* ctx, request_type_t type)
{
    const request_handlers_t& h = ctx->handlers;
    switch (type) {
    case request_type_get_object: return h.getObject ? h.getObject : default_getObjectHandler;
    case request_type_set_object:
        return h.setObject && h.setObject != default_setObjectHandler ? h.setObject : setObjectTaking;
    case request_type_create_instance: return h.createInstance ? h.createInstance : default_createInstanceHandler;
    case request_type_delete_instance: return h.deleteInstance ? h.deleteInstance : default_deleteInstanceHandler;
    case request_type_find_objects: return h.findObjects ? h.findObjects : default_findObjectsHandler;
    case request_type_execute_function:
        return h.executeFunction ? h.executeFunction : default_executeFunctionHandler;
    case request_type_open_session: return h.openSession ? h.openSession : default_openSessionHandler;
    default: return nullptr;
    }
}

// The caller: the router's stamp on our system-bus peer, the kernel's
// credentials of a local peer, everybody otherwise. A local peer of root or
// of our own user may name the user it asks for; nobody else may.
static void identify(BusPeer* bp, request_t* req, const wire::Header& h)
{
    if (bp->client) {
        req->uid = h.uid;
        req->pid = h.pid;
        return;
    }
    pid_t pid = 0;
    uid_t uid = 0;
    if (peer_getCredentials(bp->peer, &pid, &uid, nullptr)) {
        bool behalf = (h.flags & DMBUS_WIRE_FLAG_ON_BEHALF) && (uid == 0 || uid == geteuid());
        req->uid = behalf ? h.uid : uint32_t(uid);
        req->pid = uint32_t(pid);
    } else {
        req->uid = ACL_EVERYBODY;
        req->pid = 0;
    }
}

// After done: a subscription stays, anything else ends.
static void afterDone(request_t* req, bool result)
{
    bool keep = result && req->notifyBits() &&
                (req->type == request_type_get_object || req->type == request_type_find_objects);
    if (!keep)
        endServed(req, false);
}

namespace dmbus::bus {

bool serveRequest(BusPeer* bp, dmbus_message_t* msg)
{
    dmbus_t* ctx = bp->ctx;
    request_t* req = newRequest(request_type_invalid);
    wire::Reader r = wire::bodyReader(msg);
    // A body the link left unchecked is checked here, as it is decoded.
    if (!decodeRequest(r, req) || (msg->unchecked && !r.atEnd())) {
        freeRequest(req);
        dmbus_error = dmbus_error_protocol;
        return false;
    }
    msg->unchecked = false;
    req->side = request_t::Side::served;
    req->id = msg->h.id;
    identify(bp, req, msg->h);
    req->from = bp;
    req->peer = bp->peer;
    req->servedCtx = ctx;

    if (bp->served.count(req->id)) {
        // An id still in use: refuse the newcomer, keep the first.
        req->from = nullptr;
        dmbus_replyBegin(bp->peer, req, dmbus_error_invalid_request);
        dmbus_writeError(bp->peer, req, dmbus_error_invalid_request, nullptr, "request id in use");
        dmbus_replyEnd(bp->peer, req);
        freeRequest(req);
        return true;
    }
    bp->served[req->id] = req;

    request_handler_t slot = slotFor(ctx, req->type);
    req->hold++;
    req->inHandler = true;
    bool result = slot ? slot(bp->peer, ctx->dm, req) : false;
    req->inHandler = false;
    if (!req->ended) {
        if (!req->done && !req->busy)
            request_setDone(req);
        if (req->done && !req->ended)
            afterDone(req, result);
    }
    releaseRequest(req);
    return true;
}

void serveClose(BusPeer* bp, uint32_t id)
{
    auto it = bp->served.find(id);
    if (it == bp->served.end())
        return;
    request_t* req = it->second;
    dmbus_t* ctx = bp->ctx;
    request_handler_t slot = ctx->handlers.closeRequest ? ctx->handlers.closeRequest : default_closeRequestHandler;
    req->hold++;
    slot(bp->peer, ctx->dm, req);
    releaseRequest(req);
}

void endServed(request_t* req, bool cancelled)
{
    if (req->ended)
        return;
    req->ended = true;
    if (req->from) {
        auto it = req->from->served.find(req->id);
        if (it != req->from->served.end() && it->second == req)
            req->from->served.erase(it);
    }
    unsubscribe(req);
    unlinkLists(req);
    req->msg.reset();
    // Function calls still attached: cancelled ones hear of it; all of them
    // go with the request unless a busy answer was completed (then the
    // handler that made them frees them).
    std::vector<function_call_t*> calls;
    calls.swap(req->fcalls);
    bool freeCalls = cancelled || !req->wasBusy;
    for (function_call_t* f : calls) {
        f->req = nullptr;
        if (cancelled && f->onCancel) {
            fcall_cancelHandler h = f->onCancel;
            h(f, f->userData);
        }
        // The execute handler frees its own call once the function returns.
        if ((freeCalls || f->frameworkOwned) && !(f->frameworkOwned && req->inHandler))
            delete f;
    }
    req->destroyed = true;
    if (req->hold == 0)
        freeRequest(req);
}

void peerGone(BusPeer* bp)
{
    dmbus_t* ctx = bp->ctx;
    std::vector<uint32_t> ids;
    for (auto& [id, req] : bp->pending)
        ids.push_back(id);
    for (uint32_t id : ids)
        clientCancel(bp, id, !ctx->destroying);
    std::vector<request_t*> served;
    for (auto& [id, req] : bp->served)
        served.push_back(req);
    bp->served.clear();
    for (request_t* req : served) {
        req->from = nullptr;
        req->peer = nullptr;
        endServed(req, true);
    }
    for (request_t* req : bp->taken) {
        req->from = nullptr;
        req->peer = nullptr;
    }
    bp->taken.clear();
}

}  // namespace dmbus::bus

void request_setDone(request_t* req)
{
    if (!req || req->side != request_t::Side::served || req->done || req->ended) {
        dmbus_error = dmbus_error_invalid_parameter;
        return;
    }
    guard(0, [&] {
        if (req->msg)
            dmbus_replyEnd(req->peer, req);
        req->done = true;
        req->busy = false;
        if (req->peer)
            sendEmpty(req->peer, dmbus_msg_done, req->id);
        if (!req->detached && !req->inHandler)
            afterDone(req, true);
        return 0;
    });
}

void request_setBusy(request_t* req)
{
    if (!req || req->side != request_t::Side::served || req->done || req->ended) {
        dmbus_error = dmbus_error_invalid_parameter;
        return;
    }
    req->busy = true;
    req->wasBusy = true;
}

bool request_isDone(const request_t* req)
{
    return req && req->done;
}

bool request_isBusy(const request_t* req)
{
    return req && req->busy;
}

bool default_closeRequestHandler(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    if (!req || req->side != request_t::Side::served)
        return invalid();
    guard(0, [&] {
        endServed(req, true);
        return 0;
    });
    return true;
}

bool default_openSessionHandler(peer_info_t* peer, datamodel_t* dm, request_t* req)
{
    if (!req || req->side != request_t::Side::served)
        return invalid();
    // A bare name proves nothing: no right is granted on it.
    request_setDone(req);
    return true;
}
