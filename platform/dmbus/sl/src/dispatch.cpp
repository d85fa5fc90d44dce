// One peer's share of a pass: its readiness and its due events turned into
// handler calls, in a fixed order.
#include "internal.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

bool fail(peer_info_t* p, int err)
{
    p->in_error = err;
    p->eof = true;
    sl::destroy(p);
    return false;
}

// Calls a handler; false means the peer is gone (destroyed inside, or
// destroyed now because the handler failed). Custom peers survive a false.
bool call(peer_info_t* p, peer_event_handler_t h)
{
    bool ok = h(p);
    if (!sl::alive(p))
        return false;
    if (!ok && p->role != sl::role::custom) {
        sl::destroy(p);
        return false;
    }
    return true;
}

// Where a read lands: in place, at the end of the peer's buffer, when a
// protocol peer's buffer has room to spare (a message under way that it
// made room for, or a buffer kept from earlier); otherwise in one shared
// chunk of which only what came is kept, so that the buffer grows by the
// bytes received, not by the chunk. The chunk comes from the heap at the
// first read: a 64 KiB array among the program's data put the variables
// after it on pages of their own.
constexpr size_t in_place_from = 16 * 1024;

// True when the socket gave something: bytes, its end or an error.
bool read_socket(peer_info_t* p)
{
    static char* chunk = nullptr;
    size_t spare = p->in.cap - p->in.end;
    bool in_place = !p->raw && spare >= in_place_from;
    if (!in_place && !chunk) {
        chunk = static_cast<char*>(std::malloc(sl::read_chunk));
        if (!chunk) {
            p->in_error = ENOMEM;
            p->eof = true;
            return true;
        }
    }
    // In place, no further than the message it made room for (and a chunk).
    size_t len = sl::read_chunk;
    if (in_place) {
        size_t due = p->in.want > p->in.size() ? p->in.want - p->in.size() : 0;
        len = std::min(spare, std::max(due, sl::read_chunk));
    }
    // Within its principal's share: what it sends past that waits in the
    // kernel until the principal has room again.
    if (!p->raw && p->con->state->read_within_share) {
        size_t allowed = sl::read_allowance(p);
        if (!allowed)
            return false;
        len = std::min(len, allowed);
    }
    char* into = in_place ? p->in.buf + p->in.end : chunk;
    ssize_t n;
    do {
        n = recv(p->fd, into, len, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        try {
            if (in_place)
                p->in.grew(static_cast<size_t>(n));
            else
                p->in.append(chunk, static_cast<size_t>(n));
            sl::within_budget(p);
        } catch (const std::bad_alloc&) {
            p->in_error = ENOMEM;
            p->eof = true;
        }
        return true;
    }
    if (n == 0) {
        p->eof = true;
        return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return false;
    p->in_error = errno;
    p->eof = true;
    return true;
}

void dispatch_custom(peer_info_t* p)
{
    short rev = p->revents;
    p->revents = 0;
    peer_event_handler_t rh = p->handlers[peer_event_read];
    if (rh && (rev & (POLLIN | POLLHUP | POLLERR))) {
        rh(p);   // a false result of a foreign descriptor's handler is only noted
        if (!sl::alive(p))
            return;
    }
    peer_event_handler_t wh = p->handlers[peer_event_write];
    if (wh && ((rev & POLLOUT) || (!rh && (rev & (POLLHUP | POLLERR)))))
        wh(p);
}

// False when the peer is gone.
bool connected(peer_info_t* p)
{
    connection_state_t* st = p->con->state;
    p->connected_due = 0;
    if (p->raw) {
        if (peer_event_handler_t h = p->handlers[peer_event_connected]; h && !call(p, h))
            return false;
    } else if (st->has_ops && st->ops.connected) {
        bool ok = st->ops.connected(p, st->ctx);
        if (!sl::alive(p))
            return false;
        if (!ok) {
            sl::destroy(p);
            return false;
        }
    }
    if (p->out.empty() && p->handlers[peer_event_write_done])
        p->write_done_due = sl::next_pass();
    return true;
}

// Hands new input (or its end) to the read handler or the protocol.
bool deliver(peer_info_t* p)
{
    connection_state_t* st = p->con->state;
    if (p->raw) {
        peer_event_handler_t h = p->handlers[peer_event_read];
        if (!h)
            return true;
        size_t before = sl::input_left(p);
        if (p->in_stream)
            clearerr(p->in_stream);
        if (!call(p, h))
            return false;
        // The rest of the input, or its end, comes again next pass: a
        // handler that took the last bytes without reading on learns of
        // the end on the next. One that was told of the end, or takes
        // nothing at the end, gives up the peer.
        size_t left = sl::input_left(p);
        if (p->eof) {
            bool told = left == 0 && (p->eof_told || before == 0);
            bool stuck = left != 0 && left == before && sl::input_left_exact(p);
            if (told || stuck) {
                sl::destroy(p);
                return false;
            }
        }
        if ((left || p->eof) && p->handlers[peer_event_read])
            p->read_due = sl::next_pass();
        return true;
    }
    if (st->has_ops && st->ops.readable) {
        bool ok = st->ops.readable(p, st->ctx);
        if (!sl::alive(p))
            return false;
        if (!ok || p->eof) {
            sl::destroy(p);
            return false;
        }
        return true;
    }
    if (p->eof) {
        sl::destroy(p);
        return false;
    }
    return true;
}

void drained(peer_info_t* p, bool had_output)
{
    if (!had_output || !p->out.empty())
        return;
    connection_state_t* st = p->con->state;
    if (p->raw ? p->handlers[peer_event_write_done] != nullptr : p->drain_watch && st->has_ops && st->ops.drained)
        p->write_done_due = sl::next_pass();
}

void dispatch_connection(peer_info_t* p, uint64_t now)
{
    short rev = p->revents;
    p->revents = 0;

    if (p->connecting) {
        if (!(rev & (POLLOUT | POLLERR | POLLHUP)))
            return;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(p->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err) {
            fail(p, err);
            return;
        }
        p->connecting = false;
        p->connected_due = now;
        rev &= ~POLLOUT;
        if (!p->out.empty())
            rev |= POLLOUT;
    }

    if (sl::due(p->connected_due, now) && !connected(p))
        return;

    // Write done of what went out before comes ahead of the next input, so
    // that a handler sees its answer finished before the next request.
    if (sl::due(p->write_done_due, now)) {
        p->write_done_due = 0;
        peer_event_handler_t h = p->handlers[peer_event_write_done];
        connection_state_t* st = p->con->state;
        if (h && p->out.empty() && !call(p, h))
            return;
        if (!p->raw && p->drain_watch && st->has_ops && st->ops.drained && p->out.empty()) {
            st->ops.drained(p, st->ctx);
            if (!sl::alive(p) || p->type != peer_type_connection)
                return;
        }
    }

    // Read: fill the buffer once, then hand it over.
    bool from_socket = (rev & (POLLIN | POLLHUP | POLLERR)) && sl::reading(p);
    bool got = from_socket && read_socket(p);
    if (got && p->type != peer_type_connection)
        return;   // closed for the buffer budget: its input goes nowhere
    bool read_due = sl::due(p->read_due, now) && !p->in_paused;
    if (read_due)
        p->read_due = 0;
    if ((got || read_due) && !deliver(p))
        return;

    if ((rev & POLLOUT) || p->out_fresh) {
        bool had = !p->out.empty();
        if (int err = sl::flush(p)) {
            fail(p, err);
            return;
        }
        drained(p, had);
    }
    if (rev & POLLOUT) {
        if (peer_event_handler_t h = p->handlers[peer_event_write]) {
            if (p->out_stream)
                clearerr(p->out_stream);
            if (p->direct_stream)
                clearerr(p->direct_stream);
            if (!call(p, h))
                return;
        }
    }

    if ((rev & (POLLHUP | POLLERR)) && !from_socket) {
        int err = 0;
        socklen_t len = sizeof err;
        if ((rev & POLLERR) && getsockopt(p->fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err) {
            fail(p, err);
            return;
        }
        p->hangup = true;
    }
}

} // namespace

namespace sl {

void dispatch(peer_info_t* p, uint64_t now)
{
    if (!alive(p))
        return;
    if (due(p->close_due, now)) {
        destroy(p);
        return;
    }
    switch (p->role) {
    case role::listen: {
        short rev = p->revents;
        p->revents = 0;
        if (rev & POLLIN)
            accept_peers(p);
        break;
    }
    case role::custom:
        dispatch_custom(p);
        break;
    default:
        dispatch_connection(p, now);
        break;
    }
}

// Sends what handlers wrote in the pass; write done follows on the next.
void send_fresh(peer_info_t* p)
{
    if (!alive(p) || !p->out_fresh)
        return;
    bool had = !p->out.empty();
    if (int err = flush(p))
        fail(p, err);
    else
        drained(p, had);
}

void read_first(peer_info_t* p)
{
    if (!alive(p) || !p->raw || p->type != peer_type_connection || p->connecting || !reading(p))
        return;
    if (read_socket(p) && p->type == peer_type_connection)
        deliver(p);
}

void send_early(peer_info_t* p)
{
    bool had = !p->out.empty();
    if (int err = flush(p)) {
        // Ended by the pass, as a failed send in the pass ends it.
        p->in_error = err;
        p->eof = true;
        p->close_due = next_pass();
        return;
    }
    drained(p, had);
}

} // namespace sl
