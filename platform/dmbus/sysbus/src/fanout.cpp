// Requests for no single server: the root, patterns without a literal first
// element. Also the answers the router gives in its own name.
#include <tvrtrace/tvrtrace.h>

#include <dmbus/utils/error.h>

#include "router.h"
#include "wire_send.h"

namespace sysbus {

void Router::fanOut(PeerState* from, dmbus_message_t* msg, std::unique_ptr<Route> route)
{
    uint32_t id = route->id;
    route->fanout = true;
    Route* r = addRoute(from, std::move(route));
    for (PeerState* server : registry_.servers()) {
        if (!toServer(r, server, msg, true)) {
            std::string info = server->app().empty() ? std::string("server") : server->app();
            writeErrorItem(direct(from), id, dmbus_error_not_connected, (info + " unreachable").c_str());
        }
    }
    dmbus_message_setId(msg, id);
    if (r->legs.empty()) {
        // Nobody to ask: the answer is complete, and nothing will follow.
        sendEmpty(direct(from), dmbus_msg_done, id);
        dropRoute(r);
    }
}

void Router::answerRoot(PeerState* from, dmbus_message_t* msg, uint32_t attrs)
{
    // The root as the bus shows it: the registered names as child stubs.
    std::vector<std::string> names;
    names.reserve(registry_.entries().size());
    for (const auto& [name, entry] : registry_.entries())
        names.push_back(name);
    uint32_t id = dmbus_message_id(msg);
    if (writeRoot(direct(from), id, attrs, names))
        sendEmpty(from->peer, dmbus_msg_done, id);
}

void Router::answerError(PeerState* from, dmbus_message_t* msg, uint32_t code, const char* info, bool done)
{
    uint32_t id = dmbus_message_id(msg);
    writeErrorItem(direct(from), id, code, info);
    if (done)
        sendEmpty(from->peer, dmbus_msg_done, id);
}

}  // namespace sysbus
