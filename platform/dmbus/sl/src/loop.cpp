// The event loop: one poll over every peer of the listed connections, the
// timers and the signal pipe, then one pass of handlers.
#include "internal.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <new>

namespace sl {

uint64_t pass = 0;
int pass_depth = 0;
bool pending = false;
bool after_signal = false;

} // namespace sl

namespace {

std::vector<pollfd> pfds;
std::vector<peer_info_t*> polled;
std::vector<peer_info_t*> work;

short interest(const peer_info_t* p)
{
    if (p->fd < 0)
        return 0;
    short ev = 0;
    switch (p->role) {
    case sl::role::listen:
        if (p->handlers[peer_event_accepted] || p->con->state->has_ops)
            ev = POLLIN;
        break;
    case sl::role::custom:
        if (p->handlers[peer_event_read])
            ev |= POLLIN;
        if (p->handlers[peer_event_write])
            ev |= POLLOUT;
        break;
    default:
        if (p->connecting)
            return POLLOUT;
        if (sl::reading(p))
            ev |= POLLIN;
        if (!p->out.empty() || p->handlers[peer_event_write])
            ev |= POLLOUT;
        // A hang-up on a peer nobody reads is left for its read handler.
        if (ev == 0 || (p->hangup && !(ev & POLLIN) && p->out.empty()))
            return 0;
        break;
    }
    return ev;
}

// Something the next pass will do without any descriptor becoming ready.
bool has_due_work(const peer_info_t* p)
{
    if (p->close_due || p->out_fresh)
        return true;
    if (p->connecting)
        return false;
    return p->read_due || p->write_done_due || p->connected_due;
}

int timeout_ms(bool nonblocking, int arg)
{
    if (nonblocking || arg < 0)
        return 0;
    int ms = -1;
    int64_t deadline;
    if (sl::next_timer(&deadline)) {
        int64_t left = deadline - sl::now_ns();
        if (left <= 0)
            ms = 0;
        else
            ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
    }
    if (arg > 0 && (ms < 0 || arg < ms))
        ms = arg;
    return ms;
}

void fill_sets(fd_set* rd, fd_set* wr)
{
    if (rd)
        FD_ZERO(rd);
    if (wr)
        FD_ZERO(wr);
    for (const pollfd& f : pfds) {
        if (f.fd < 0 || f.fd >= FD_SETSIZE)
            continue;
        if (rd && (f.revents & (POLLIN | POLLHUP | POLLERR)))
            FD_SET(f.fd, rd);
        if (wr && (f.revents & POLLOUT))
            FD_SET(f.fd, wr);
    }
}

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

void drained(peer_info_t* p, bool had_output)
{
    if (had_output && p->out.empty() && p->handlers[peer_event_write_done])
        p->write_done_due = sl::next_pass();
}

void read_socket(peer_info_t* p)
{
    // Read into one shared chunk and keep only what came: the peer's buffer
    // grows by the bytes received, not by the chunk.
    static char chunk[sl::read_chunk];
    ssize_t n;
    do {
        n = recv(p->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        try {
            p->in.append(chunk, static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            p->in_error = ENOMEM;
            p->eof = true;
        }
    } else if (n == 0) {
        p->eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        p->in_error = errno;
        p->eof = true;
    }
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

void dispatch_connection(peer_info_t* p, uint64_t now)
{
    connection_state_t* st = p->con->state;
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

    if (sl::due(p->connected_due, now)) {
        p->connected_due = 0;
        if (p->raw) {
            if (peer_event_handler_t h = p->handlers[peer_event_connected]; h && !call(p, h))
                return;
        } else if (st->has_ops && st->ops.connected) {
            bool ok = st->ops.connected(p, st->ctx);
            if (!sl::alive(p))
                return;
            if (!ok) {
                sl::destroy(p);
                return;
            }
        }
        if (p->out.empty() && p->handlers[peer_event_write_done])
            p->write_done_due = sl::next_pass();
    }

    // Read: fill the buffer once, then hand it over.
    bool from_socket = (rev & (POLLIN | POLLHUP | POLLERR)) && sl::reading(p);
    if (from_socket)
        read_socket(p);
    bool deliver = from_socket || sl::due(p->read_due, now);
    if (sl::due(p->read_due, now))
        p->read_due = 0;
    if (deliver) {
        if (p->raw) {
            if (peer_event_handler_t h = p->handlers[peer_event_read]) {
                size_t before = p->in.size();
                if (p->in_stream)
                    clearerr(p->in_stream);
                if (!call(p, h))
                    return;
                // The rest of the input, or its end, comes again next pass;
                // a handler that takes nothing at the end gives up the peer.
                if (p->eof && (p->in.empty() || p->in.size() == before)) {
                    sl::destroy(p);
                    return;
                }
                if (!p->in.empty() && p->handlers[peer_event_read])
                    p->read_due = sl::next_pass();
            }
        } else if (st->has_ops && st->ops.readable) {
            bool ok = st->ops.readable(p, st->ctx);
            if (!sl::alive(p))
                return;
            if (!ok || p->eof) {
                sl::destroy(p);
                return;
            }
        } else if (p->eof) {
            sl::destroy(p);
            return;
        }
    }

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
    if (sl::due(p->write_done_due, now)) {
        p->write_done_due = 0;
        peer_event_handler_t h = p->handlers[peer_event_write_done];
        if (h && p->out.empty() && !call(p, h))
            return;
    }

    if ((rev & (POLLHUP | POLLERR)) && !from_socket && sl::alive(p)) {
        int err = 0;
        socklen_t len = sizeof err;
        if ((rev & POLLERR) && getsockopt(p->fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err) {
            fail(p, err);
            return;
        }
        p->hangup = true;
    }
}

void dispatch(peer_info_t* p, uint64_t now)
{
    if (!sl::alive(p))
        return;
    if (sl::due(p->close_due, now)) {
        sl::destroy(p);
        return;
    }
    switch (p->role) {
    case sl::role::listen: {
        short rev = p->revents;
        p->revents = 0;
        if (rev & POLLIN)
            sl::accept_peers(p);
        break;
    }
    case sl::role::custom:
        dispatch_custom(p);
        break;
    default:
        dispatch_connection(p, now);
        break;
    }
}

// Every peer of every listed connection that is set up.
template <typename F>
void each_peer(llist_t* conns, F&& f)
{
    for (llist_iterator_t* cit = conns->head; cit; cit = cit->next) {
        connection_info_t* con = sl::con_of(cit);
        if (!con->state)
            continue;
        for (llist_iterator_t* pit = con->state->peers.head; pit; pit = pit->next)
            f(sl::peer_of_node(pit));
    }
}

bool collect(llist_t* conns, bool (*want)(const peer_info_t*))
{
    work.clear();
    try {
        each_peer(conns, [want](peer_info_t* p) {
            if (want(p))
                work.push_back(p);
        });
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

} // namespace

extern "C" {

int connection_waitForEvents_r(llist_t* conns, int arg, fd_set* rd, fd_set* wr)
{
    if (!conns) {
        sl::invalid_param();
        return -1;
    }
    bool nonblocking = sl::pending || sl::after_signal || sl::signal_pending();
    sl::after_signal = false;
    pfds.clear();
    polled.clear();
    try {
        each_peer(conns, [&nonblocking](peer_info_t* p) {
            p->revents = 0;
            nonblocking = nonblocking || has_due_work(p);
            if (short ev = interest(p)) {
                pfds.push_back({p->fd, ev, 0});
                polled.push_back(p);
            }
        });
        if (sl::signal_fd() >= 0)
            pfds.push_back({sl::signal_fd(), POLLIN, 0});
    } catch (const std::bad_alloc&) {
        dmbus_error = dmbus_error_no_memory;
        return -1;
    }
    int ms = timeout_ms(nonblocking, arg);
    if (pfds.empty() && ms < 0) {
        // Nothing could ever wake this wait.
        fill_sets(rd, wr);
        return 0;
    }
    int n = poll(pfds.data(), pfds.size(), ms);
    if (n < 0) {
        int err = errno;
        pfds.clear();
        fill_sets(rd, wr);
        // A signal that is an event is just an event.
        if (err == EINTR && sl::signal_pending())
            return 0;
        dmbus_error = static_cast<dmbus_error_t>(err);
        return -1;
    }
    for (size_t i = 0; i < polled.size(); ++i)
        polled[i]->revents = pfds[i].revents;
    fill_sets(rd, wr);
    return 0;
}

int connection_handleEvents_r(llist_t* conns, fd_set* rd, fd_set* wr)
{
    if (!conns) {
        sl::invalid_param();
        return -1;
    }
    uint64_t now = ++sl::pass;
    ++sl::pass_depth;
    sl::pending = false;
    polled.clear();

    sl::run_signals();
    sl::run_timers(now);

    // Peers that existed when the pass started; destroyed ones stay in
    // memory until its end, so the list holds no dangling pointer.
    if (collect(conns, [](const peer_info_t* p) { return p->revents != 0 || has_due_work(p); })) {
        for (peer_info_t* p : work)
            dispatch(p, now);
    }

    for (llist_iterator_t* cit = conns->head; cit; cit = cit->next) {
        connection_state_t* st = sl::con_of(cit)->state;
        if (st && st->has_ops && st->ops.pass)
            st->ops.pass(sl::con_of(cit), st->ctx);
    }

    // Send what the handlers wrote; write done follows on the next pass.
    if (collect(conns, [](const peer_info_t* p) { return p->out_fresh; })) {
        for (peer_info_t* p : work) {
            if (!sl::alive(p))
                continue;
            bool had = !p->out.empty();
            if (int err = sl::flush(p))
                fail(p, err);
            else
                drained(p, had);
        }
    }
    work.clear();

    if (--sl::pass_depth == 0) {
        sl::free_graveyard(nullptr);
        sl::free_dead_timers();
    }
    return 0;
}

} // extern "C"
