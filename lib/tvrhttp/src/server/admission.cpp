// Letting newcomers in at the limits without lock-out: a client that comes
// when the server is full takes the place of a connection chosen by
// room.cpp, or waits a moment for one; a client whose address holds its
// share of connections takes the place of one of its own, or is answered
// 503 at once.
#include "server/server_internal.h"
#include "trace.h"

#include <dmbus/sl/protocol.h>

#include <vector>

using namespace tvrhttp;

namespace {

// How long a newcomer waits for a connection to give way before its 503.
constexpr unsigned roomWait = 2000;  // ms

void unawait(srv_peerContext_t* ctx)
{
    ctx->_awaitingRoom = 0;
    ctx->srv->_awaiting--;
}

void admit(srv_peerContext_t* ctx)
{
    unawait(ctx);
    srv_setReader(ctx, srv_handleRead);
    ctx->_idleSince = srv_now();
    srv_armDeadline(ctx, srv_idleTimeout(ctx->srv));
    // What it sent meanwhile raises no new event.
    srv_kick(ctx);
}

// The over connections that must go for the newcomer to be within the
// limit, chosen before any goes; false when fewer may. Usually one; more
// where a newcomer refused before is still read out (it counts until it
// goes), so that closing that one never gives the next a place past the
// limit.
bool chooseRooms(srv_peerContext_t* ctx, uint64_t now, bool ownAddress, int over, std::vector<SrvRoom>& rooms)
{
    rooms.clear();
    try {
        while (static_cast<int>(rooms.size()) < over) {
            SrvRoom room = srv_findRoom(ctx->srv, ctx, now, ownAddress, &rooms);
            if (!room.ctx)
                return false;
            rooms.push_back(room);
        }
    } catch (...) {
        return false;
    }
    return true;
}

// Closes them (a close lets in no other newcomer: the one they go for
// holds the places they leave).
void giveWay(const std::vector<SrvRoom>& rooms, srv_peerContext_t* ctx, uint64_t now, bool addressLimit)
{
    for (const SrvRoom& room : rooms)
        srv_giveWay(room, ctx, now, addressLimit);
}

}  // namespace

int srv_maxAddressConnections(const http_server_t* srv)
{
    return srv->maxAddressConnections > 0 ? srv->maxAddressConnections : HTTP_SERVER_DEFAULT_MAX_ADDRESS_CONNECTIONS;
}

void srv_admitOverAddressLimit(srv_peerContext_t* ctx)
{
    uint64_t now = srv_now();
    std::vector<SrvRoom> rooms;
    if (chooseRooms(ctx, now, true, srv_addressConnections(ctx) - srv_maxAddressConnections(ctx->srv), rooms)) {
        giveWay(rooms, ctx, now, true);
        return;
    }
    HT_WARNING(zone::server, "address connection limit reached (%d), answering 503 (%d)",
               srv_maxAddressConnections(ctx->srv), peer_getFd(ctx->_peer));
    if (!srv_refuse(ctx, HTTP_SC_SERVICE_UNAVAILABLE))
        peer_destroy(ctx->_peer);
}

void srv_admitOverLimit(srv_peerContext_t* ctx)
{
    http_server_t* srv = ctx->srv;
    uint64_t now = srv_now();
    std::vector<SrvRoom> rooms;
    if (chooseRooms(ctx, now, false, srv_admitted(srv) - srv_maxConnections(srv), rooms)) {
        giveWay(rooms, ctx, now, false);
        return;
    }
    // Nothing may go yet: the newcomer waits unread for a moment.
    HT_INFO(zone::server, "connection limit reached (%d), connection waits for room (%d)", srv_maxConnections(srv),
            peer_getFd(ctx->_peer));
    ctx->_awaitingRoom = 1;
    srv->_awaiting++;
    srv_setReader(ctx, nullptr);
    srv_armDeadline(ctx, roomWait);
    srv_sweepSoon(srv);
}

void srv_retryAdmissions(http_server_t* srv, uint64_t now, bool mayClose)
{
    if (srv->_awaiting <= 0)
        return;
    // In the order they came; none of them is closed for another, and a
    // newcomer that may take no place does not hold up those behind it.
    std::vector<srv_peerContext_t*> waiting;
    std::vector<SrvRoom> rooms;
    try {
        llist_for_each(it, &srv->_contexts) {
            srv_peerContext_t* ctx = llist_item_data(it, srv_peerContext_t, _it);
            if (ctx->_awaitingRoom)
                waiting.push_back(ctx);
        }
    } catch (...) {
    }
    for (srv_peerContext_t* ctx : waiting) {
        if (!ctx->_awaitingRoom)
            continue;  // let in meanwhile, by a close this loop made
        if (srv_admitted(srv) < srv_maxConnections(srv) || srv->exit) {
            admit(ctx);
            continue;
        }
        if (!mayClose)
            return;
        if (chooseRooms(ctx, now, false, srv_admitted(srv) + 1 - srv_maxConnections(srv), rooms)) {
            // The newcomer takes the place before it is free, so that the
            // close does not give it to another.
            admit(ctx);
            giveWay(rooms, ctx, now, false);
            continue;
        }
        if (now < ctx->_deadline)
            continue;
        unawait(ctx);
        HT_WARNING(zone::server, "connection limit reached (%d), answering 503 (%d)", srv_maxConnections(srv),
                   peer_getFd(ctx->_peer));
        if (!srv_refuse(ctx, HTTP_SC_SERVICE_UNAVAILABLE))
            peer_destroy(ctx->_peer);
    }
}
