// The buffer budget: what the peers of a connection hold in their input
// buffers and output queues together. Past it, the biggest holders go, so
// that a few peers that send without end or never read cannot take the
// process's memory; peers that hold nothing are looked at once at most.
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

void account_changed(peer_info_t* p, size_t now)
{
    connection_state_t* st = p->con->state;
    st->buffered = st->buffered - p->held + now;
    p->held = now;
    // A peer that went back to nothing stays on the list (its next bytes
    // need no link again); the walk past the budget drops such ones, and
    // a destroyed peer leaves it.
    if (now && !p->holding.linked())
        st->holders.push_back(&p->holding);
}

// The total (with the kept blocks) is past the budget; true when p itself
// was closed.
bool over_budget(peer_info_t* p)
{
    connection_state_t* st = p->con->state;
    // Blocks kept for the next large message are the first to go.
    if (kept_bytes())
        release_blocks();
    if (st->buffered <= st->budget)
        return false;
    std::vector<std::pair<size_t, peer_info_t*>> big;
    try {
        for (ring* it = st->holders.first(); it && it != st->holders.end();) {
            ring* next = it->next;
            if (peer_info_t* q = peer_of_holding(it); q->held)
                big.emplace_back(q->held, q);
            else
                it->unlink();
            it = next;
        }
    } catch (const std::bad_alloc&) {
        // Without the list, the peer that just grew is the one to go.
        close_over_budget(p, st->budget);
        return true;
    }
    std::sort(big.begin(), big.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [held, q] : big) {
        if (st->buffered <= st->budget)
            break;
        close_over_budget(q, st->budget);
    }
    return p->type != peer_type_connection;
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
