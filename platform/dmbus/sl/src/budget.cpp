// The buffer budget: what the peers of a connection hold in their input
// buffers and output queues together. Past it, the biggest holders go, so
// that a few peers that send without end or never read cannot take the
// process's memory; peers that hold nothing are not even looked at.
#include "internal.h"

#include <tvrtrace/tvrtrace.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>
#include <vector>

namespace {

peer_info_t* peer_of_holding(sl::ring* n)
{
    return static_cast<peer_info_t*>(
        reinterpret_cast<sl::peer_links*>(reinterpret_cast<char*>(n) - offsetof(sl::peer_links, holding)));
}

void close_over_budget(peer_info_t* p, size_t budget)
{
    TRACE_WARNING("Peer %d holds %zu bytes, past the buffer budget of %zu bytes: closing it", p->fd, p->held, budget);
    p->in_error = ENOBUFS;
    peer_close(p);
    p->out.release();   // nothing sends it any more
    sl::account(p);
}

} // namespace

namespace sl {

// What a peer holds: its input, the memory its output queue takes while
// anything waits in it (the block often larger than what waits; an empty
// one keeps at most out_keep), and what the protocol keeps for it.
size_t memory_of(const peer_info_t* p)
{
    return p->in.held() + (p->out.empty() ? 0 : p->out.cap) + p->extra;
}

void account(peer_info_t* p)
{
    size_t now = p->type == peer_type_connection ? memory_of(p) : 0;
    if (now == p->held)
        return;
    connection_state_t* st = p->con->state;
    st->buffered = st->buffered - p->held + now;
    p->held = now;
    if (now && !p->holding.linked())
        st->holders.push_back(&p->holding);
    else if (!now && p->holding.linked())
        p->holding.unlink();
}

bool within_budget(peer_info_t* p)
{
    account(p);
    connection_state_t* st = p->con->state;
    if (!st->budget || st->buffered + kept_bytes() <= st->budget)
        return true;
    // Blocks kept for the next large message are the first to go.
    if (kept_bytes())
        release_blocks();
    if (st->buffered <= st->budget)
        return true;
    std::vector<std::pair<size_t, peer_info_t*>> big;
    try {
        for (ring* it = st->holders.first(); it && it != st->holders.end(); it = it->next)
            big.emplace_back(peer_of_holding(it)->held, peer_of_holding(it));
    } catch (const std::bad_alloc&) {
        // Without the list, the peer that just grew is the one to go.
        close_over_budget(p, st->budget);
        return false;
    }
    std::sort(big.begin(), big.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [held, q] : big) {
        if (st->buffered <= st->budget)
            break;
        close_over_budget(q, st->budget);
    }
    return p->type == peer_type_connection;
}

} // namespace sl

extern "C" {

bool connection_setBufferBudget(connection_info_t* con, size_t bytes)
{
    if (!con || !con->state)
        return sl::invalid_param();
    con->state->budget = bytes;
    return true;
}

bool peer_holdBytes(peer_info_t* peer, size_t bytes)
{
    if (!peer || !peer->con || peer->type != peer_type_connection) {
        sl::invalid_param();
        return false;
    }
    peer->extra = bytes;
    return sl::within_budget(peer);
}

size_t connection_bufferedBytes(connection_info_t* con)
{
    if (!con || !con->state) {
        sl::invalid_param();
        return 0;
    }
    return con->state->buffered;
}

} // extern "C"
