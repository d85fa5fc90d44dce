// The client addresses of a server's connections: how many connections and
// waiting exchanges each holds, and which addresses lately had a transfer
// closed to make room for another address's newcomer. The table has an
// entry per address that holds a connection, and at most maxConnections
// marks; it goes with the server's last connection, since with no
// connection left nothing is closed for anyone.
#include "server/server_internal.h"
#include "trace.h"
#include "utils/address.h"

#include <new>
#include <unordered_map>

using namespace tvrhttp;

namespace {

struct Counts {
    int connections = 0;
    int waits[2] = {};
};

struct Addresses {
    std::unordered_map<ClientAddress, Counts, ClientAddressHash> held;
    std::unordered_map<ClientAddress, uint64_t, ClientAddressHash> closedAt;  // the marks
};

using Entry = std::pair<const ClientAddress, Counts>;

Addresses* table(http_server_t* srv, bool create)
{
    if (!srv->_addresses && create)
        srv->_addresses = new (std::nothrow) Addresses;
    return static_cast<Addresses*>(srv->_addresses);
}

// How long an address stays marked: a few windows, so that a dripper that
// comes back at once and waits for room has long given up before it may
// close a transfer again.
uint64_t markLife(const http_server_t* srv)
{
    return 3ull * srv_rateWindow(srv);
}

Entry* entryOf(const srv_peerContext_t* ctx)
{
    return static_cast<Entry*>(ctx->_address);
}

}  // namespace

bool srv_addressJoin(srv_peerContext_t* ctx)
{
    Addresses* t = table(ctx->srv, true);
    if (!t)
        return false;
    try {
        auto it = t->held.try_emplace(clientAddressOf(peer_getFd(ctx->_peer))).first;
        it->second.connections++;
        ctx->_address = &*it;
        return true;
    } catch (...) {
        return false;
    }
}

void srv_addressLeave(srv_peerContext_t* ctx)
{
    Entry* e = entryOf(ctx);
    Addresses* t = table(ctx->srv, false);
    ctx->_address = nullptr;
    if (!e || !t)
        return;
    if (--e->second.connections == 0) {
        ClientAddress key = e->first;
        t->held.erase(key);
    }
}

void srv_addressesDrop(http_server_t* srv)
{
    delete table(srv, false);
    srv->_addresses = nullptr;
}

int srv_addressConnections(const srv_peerContext_t* ctx)
{
    const Entry* e = entryOf(ctx);
    return e ? e->second.connections : 0;
}

int* srv_addressWaits(const srv_peerContext_t* ctx, int kind)
{
    Entry* e = entryOf(ctx);
    return e ? &e->second.waits[kind] : nullptr;
}

bool srv_sameAddress(const srv_peerContext_t* a, const srv_peerContext_t* b)
{
    return a->_address && a->_address == b->_address;
}

const ClientAddress* srv_addressOf(const srv_peerContext_t* ctx)
{
    const Entry* e = entryOf(ctx);
    return e ? &e->first : nullptr;
}

void srv_addressMarkClosed(http_server_t* srv, const ClientAddress& address, uint64_t now)
{
    Addresses* t = table(srv, true);
    if (!t)
        return;
    size_t most = static_cast<size_t>(srv_maxConnections(srv));
    uint64_t life = markLife(srv);
    if (t->closedAt.size() >= most && !t->closedAt.count(address)) {
        // Full: the marks past their life go, else the oldest.
        auto oldest = t->closedAt.end();
        for (auto it = t->closedAt.begin(); it != t->closedAt.end();) {
            if (it->second + life <= now) {
                it = t->closedAt.erase(it);
                continue;
            }
            if (oldest == t->closedAt.end() || it->second < oldest->second)
                oldest = it;
            ++it;
        }
        if (t->closedAt.size() >= most && oldest != t->closedAt.end())
            t->closedAt.erase(oldest);
    }
    try {
        t->closedAt[address] = now;
    } catch (...) {
        // Without room for the mark, that address may come back sooner.
    }
}

bool srv_addressClosedLately(http_server_t* srv, const ClientAddress& address, uint64_t now)
{
    Addresses* t = table(srv, false);
    if (!t)
        return false;
    auto it = t->closedAt.find(address);
    return it != t->closedAt.end() && it->second + markLife(srv) > now;
}

size_t srv_addressMarks(http_server_t* srv)
{
    Addresses* t = table(srv, false);
    return t ? t->closedAt.size() : 0;
}
