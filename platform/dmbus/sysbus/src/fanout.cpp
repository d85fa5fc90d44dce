// Requests for no single server: the root, patterns without a literal first
// element. Also the answers the router gives in its own name.
#include <tvrtrace/tvrtrace.h>

#include <dmbus/dm/datamodel.h>
#include <dmbus/dm/object.h>
#include <dmbus/dm/serve.h>
#include <dmbus/utils/error.h>

#include "router.h"
#include "wire_send.h"

namespace sysbus {

void Router::fanOut(PeerState* from, dmbus_message_t* msg, std::unique_ptr<Route> route)
{
    uint32_t id = route->id;
    // Taken while the message still carries the caller's id.
    route->own = dmbus_message_takeRequest(msg, from->peer);
    if (!route->own) {
        TRACE_ERROR("Request %u of pid %u dropped (0x%8.8x - %s)", id, from->pid, dmbus_error,
                    error_string(dmbus_error));
        sendEmpty(from->peer, dmbus_msg_done, id);
        return;
    }
    Route* r = route.get();
    from->routes.emplace(id, std::move(route));
    for (PeerState* server : registry_.servers()) {
        if (!forward(r, server, msg)) {
            std::string info = server->app.empty() ? std::string("server") : server->app;
            writeErrorItem(from->peer, r->own, dmbus_error_not_connected, (info + " unreachable").c_str());
        }
    }
    dmbus_message_setId(msg, id);
    if (r->legs.empty()) {
        // Nobody to ask: the answer is complete, and nothing will follow.
        sendEmpty(from->peer, dmbus_msg_done, id);
        dropRoute(r);
    }
}

void Router::answerRoot(PeerState* from, dmbus_message_t* msg)
{
    // The root as the bus shows it: the registered names as child stubs.
    datamodel_t* dm = datamodel_create();
    if (!dm) {
        answerError(from, msg, dmbus_error_no_memory, "", true);
        return;
    }
    object_t* root = datamodel_root(dm);
    bool ok = object_aclSet(root, ACL_EVERYBODY, acl_read | acl_read_value);
    for (const auto& [name, entry] : registry_.entries())
        ok = ok && object_addObject(root, name.c_str(), 0) != nullptr;
    request_t* req = ok ? dmbus_message_takeRequest(msg, from->peer) : nullptr;
    if (!req) {
        datamodel_destroy(dm);
        answerError(from, msg, dmbus_error_no_memory, "", true);
        return;
    }
    dmbus_replyBegin(from->peer, req, 0);
    dmbus_writeObject(from->peer, req, root, 0, request_attributes(req));
    request_setDone(req);
    request_destroy(req);
    datamodel_destroy(dm);
}

void Router::answerError(PeerState* from, dmbus_message_t* msg, uint32_t code, const char* info, bool done)
{
    request_t* req = dmbus_message_takeRequest(msg, from->peer);
    if (req) {
        writeErrorItem(from->peer, req, code, info);
        if (done)
            request_setDone(req);
        request_destroy(req);
    } else if (done) {
        sendEmpty(from->peer, dmbus_msg_done, dmbus_message_id(msg));
    }
}

}  // namespace sysbus
