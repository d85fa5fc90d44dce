#include "router.h"

#include "group.h"

#include <unistd.h>

#include <tvrtrace/tvrtrace.h>

#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>
#include <dmbus/utils/error.h>

namespace sysbus {

size_t Route::pending() const
{
    size_t n = 0;
    for (const auto& leg : legs)
        if (!leg->done)
            n++;
    return n;
}

const std::string& PeerState::app() const
{
    static const std::string none;
    return names ? names->app : none;
}

Router::Router(connection_info_t* con) : con_(con), ownUid_(uint32_t(::geteuid())) {}

Router::~Router()
{
    if (stallTimer_)
        dmbus_timer_destroy(stallTimer_);
    if (fanTimer_)
        dmbus_timer_destroy(fanTimer_);
    // The connection may outlive the router: its peers no longer reach it.
    if (Link::of(con_) == this)
        connection_setProtocol(con_, nullptr, nullptr);
}

bool Router::attach()
{
    // A user's requests are read as far as its share of the buffer budget
    // has room: a user within its share in steady state is held back while
    // its requests are in flight, never closed for them.
    return Link::attach(con_) && connection_setReadWithinShares(con_, true, kRequestGrowth);
}

peer_info_t* Router::listen(const char* path)
{
    peer_info_t* lp = connection_listenOnIPC(con_, path);
    if (!lp)
        TRACE_ERROR("Failed to listen on %s (0x%8.8x - %s)", path, dmbus_error, error_string(dmbus_error));
    else
        TRACE_INFO("Listening on %s", path);
    return lp;
}

PeerState* Router::state(peer_info_t* peer)
{
    // Kept with the peer too, so that a message finds it without a look-up.
    if (auto* known = static_cast<PeerState*>(peer_getProtocolData(peer)))
        return known;
    auto it = peers_.find(peer);
    if (it != peers_.end())
        return it->second.get();
    auto ps = std::make_unique<PeerState>();
    ps->peer = peer;
    identify(ps.get());
    PeerState* raw = ps.get();
    peers_.emplace(peer, std::move(ps));
    peer_setProtocolData(peer, raw);
    return raw;
}

void Router::forgetPeer(peer_info_t* peer)
{
    peer_setProtocolData(peer, nullptr);
    peers_.erase(peer);
}

bool Router::opened(peer_info_t* peer)
{
    try {
        PeerState* ps = state(peer);
        if (admit(ps)) {
            chargeToUser(ps);
            return true;
        }
        forgetPeer(peer);
        return false;
    } catch (const std::exception&) {
        TRACE_ERROR("No memory for a new peer");
        forgetPeer(peer);
        return false;
    }
}

void Router::closed(peer_info_t* peer)
{
    auto it = peers_.find(peer);
    if (it == peers_.end())
        return;
    std::erase(stuck_, it->second.get());
    if (!givenWay_.empty())
        std::erase(givenWay_, it->second.get());
    try {
        peerGone(it->second.get());
    } catch (const std::exception&) {
        TRACE_ERROR("Out of memory while dropping a peer");
    }
    forgetPeer(peer);
}

bool Router::message(peer_info_t* from, dmbus_message_t* msg)
{
    try {
        dispatch(state(from), msg);
    } catch (const std::exception&) {
        // The message is lost; the router goes on with the next one.
        TRACE_ERROR("Out of memory, message of type %d dropped", dmbus_message_type(msg));
    }
    return true;
}

void Router::dispatch(PeerState* from, dmbus_message_t* msg)
{
    switch (dmbus_message_type(msg)) {
    case dmbus_msg_request:
        request(from, msg);
        break;
    case dmbus_msg_reply:
        reply(from, msg);
        break;
    case dmbus_msg_done:
        legDone(from, dmbus_message_id(msg));
        break;
    case dmbus_msg_cancel: {
        auto it = from->legs.find(dmbus_message_id(msg));
        if (it != from->legs.end())
            legCancelled(it->second, false);
        break;
    }
    case dmbus_msg_close:
        clientClose(from, dmbus_message_id(msg));
        break;
    case dmbus_msg_notification:
        notification(from, msg);
        break;
    default:
        break;
    }
}

void Router::peerGone(PeerState* ps)
{
    // Its own requests: the servers stop working on them.
    while (!ps->routes.empty())
        closeRoute(ps->routes.begin()->second.get());
    // Requests it served: their callers learn that they are over.
    while (!ps->legs.empty())
        legCancelled(ps->legs.begin()->second, true);
    serverGone(ps);
    clientGone(ps);
    for (const std::string& name : registry_.removeServer(ps))
        TRACE_INFO("Object %s unregistered: its server went away", name.c_str());
}

}  // namespace sysbus
