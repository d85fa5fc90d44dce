// What the kernel watches for each peer, and the ready list: the kernel
// keeps the interest set between waits, and a change reaches it only when a
// peer that changed comes up on the ready list before the next wait.
#include "internal.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace {

uint32_t interest(peer_info_t* p)
{
    if (p->fd < 0 || !sl::alive(p))
        return 0;
    uint32_t ev = 0;
    switch (p->role) {
    case sl::role::listen:
        if (p->accept_paused)
            break;
        if (p->handlers[peer_event_accepted] || p->con->state->has_ops)
            ev = EPOLLIN;
        break;
    case sl::role::custom:
        if (p->handlers[peer_event_read])
            ev |= EPOLLIN;
        if (p->handlers[peer_event_write])
            ev |= EPOLLOUT;
        break;
    default:
        if (p->type != peer_type_connection)
            return 0;
        if (p->connecting)
            return EPOLLOUT;
        if (sl::reading(p))
            ev |= EPOLLIN;
        if (!p->out.empty() || p->handlers[peer_event_write])
            ev |= EPOLLOUT;
        // A hang-up on a peer nobody reads is left for its read handler:
        // epoll reports hang-ups of every registered descriptor, so such a
        // peer is not registered at all.
        if (p->hangup && !(ev & EPOLLIN) && p->out.empty())
            return 0;
        break;
    }
    return ev;
}

// The kernel gives back data.u64: a peer, a share (low bit set) or 0 for
// the signal pipe.
int ctl(int epfd, int op, int fd, uint32_t events, uint64_t data)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    return epoll_ctl(epfd, op, fd, &ev);
}

uint64_t tag(peer_info_t* p) { return reinterpret_cast<uintptr_t>(p); }
uint64_t tag(sl::fd_share* s) { return reinterpret_cast<uintptr_t>(s) | 1u; }

// Registers (or changes) `fd` for `events`; the kernel's view wins when the
// owner of a custom descriptor closed and reopened it behind our back.
int set_watch(int epfd, int fd, bool known, uint32_t events, uint64_t data)
{
    int op = known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int r = ctl(epfd, op, fd, events, data);
    if (r != 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
        r = ctl(epfd, EPOLL_CTL_ADD, fd, events, data);
    return r;
}

// The share's registration follows what its peers want together.
int update_share(connection_state_t* st, sl::fd_share* s)
{
    uint32_t want = 0;
    for (peer_info_t* q : s->peers)
        want |= q->registered;
    if (want == s->registered)
        return 0;
    if (!want) {
        ctl(st->epfd, EPOLL_CTL_DEL, s->fd, 0, 0);
        s->registered = 0;
        return 0;
    }
    int r = set_watch(st->epfd, s->fd, s->registered != 0, want, tag(s));
    if (r == 0)
        s->registered = want;
    return r;
}

// Another registered peer of this connection on the same descriptor: both
// go into one share. False when there is none (a stale registration).
bool join_share(connection_state_t* st, peer_info_t* p, uint32_t want)
{
    peer_info_t* other = nullptr;
    llist_for_each(it, &st->peers) {
        peer_info_t* q = sl::peer_of_node(it);
        if (q != p && q->fd == p->fd && q->registered) {
            other = q;
            break;
        }
    }
    if (!other)
        return false;
    sl::fd_share* s = other->share;
    try {
        if (!s) {
            s = new sl::fd_share;
            s->fd = other->fd;
            s->registered = other->registered;
            s->peers.push_back(other);
            other->share = s;
        }
        s->peers.push_back(p);
    } catch (const std::bad_alloc&) {
        if (s && !other->share)
            delete s;
        errno = ENOMEM;
        return false;
    }
    p->share = s;
    p->registered = want;
    st->watched++;
    if (update_share(st, s) != 0) {
        int err = errno;
        sl::unregister(p);
        errno = err;
        return false;
    }
    return true;
}

} // namespace

namespace sl {

void mark_event(peer_info_t* p)
{
    connection_state_t* st = p->con->state;
    if (p->ready.linked() && p->ready.epoch == st->epoch)
        return;
    if (p->ready.linked())
        p->ready.unlink();
    st->ready.push_back(&p->ready);
    p->ready.epoch = st->epoch;
}

void apply_interest(peer_info_t* p)
{
    connection_state_t* st = p->con->state;
    uint32_t want = interest(p);
    if (p->poll_always) {
        // poll() calls such a descriptor ready at every wait.
        p->revents = static_cast<short>(want);
        return;
    }
    if (want == p->registered)
        return;
    if (!want) {
        unregister(p);
        return;
    }
    int r;
    if (p->share) {
        p->registered = want;
        r = update_share(st, p->share);
    } else {
        r = set_watch(st->epfd, p->fd, p->registered != 0, want, tag(p));
        if (r != 0 && errno == EEXIST) {
            if (join_share(st, p, want))
                return;
            if (errno == EEXIST)
                r = ctl(st->epfd, EPOLL_CTL_MOD, p->fd, want, tag(p));
        }
        if (r == 0) {
            if (!p->registered)
                st->watched++;
            p->registered = want;
        }
    }
    if (r == 0)
        return;
    if (errno == EPERM) {
        // Regular files and the like: always ready.
        unregister(p);
        p->poll_always = true;
        p->revents = static_cast<short>(want);
        return;
    }
    // Without a registration (out of kernel memory) the peer would never
    // be served: it fails, and the next pass ends it.
    int err = errno;
    unregister(p);
    p->in_error = err;
    p->eof = true;
    p->close_due = next_pass();
}

void unregister(peer_info_t* p)
{
    if (!p->registered)
        return;
    connection_state_t* st = p->con->state;
    p->registered = 0;
    st->watched--;
    if (fd_share* s = p->share) {
        p->share = nullptr;
        std::erase(s->peers, p);
        update_share(st, s);
        if (s->peers.empty())
            delete s;
        return;
    }
    if (p->fd >= 0)
        ctl(st->epfd, EPOLL_CTL_DEL, p->fd, 0, 0);
}

void watch_signals(connection_state_t* st)
{
    int fd = signal_fd();
    if (fd < 0 || st->signal_gen == signal_generation())
        return;
    if (ctl(st->epfd, EPOLL_CTL_ADD, fd, EPOLLIN, 0) == 0 || (errno == EEXIST && ctl(st->epfd, EPOLL_CTL_MOD, fd, EPOLLIN, 0) == 0))
        st->signal_gen = signal_generation();
}

bool settle_peer(peer_info_t* p)
{
    // Output queued outside a pass goes out now: the wait then needs
    // no output watch and no extra round through the kernel for it.
    if (p->out_fresh)
        send_early(p);
    apply_interest(p);
    // Bytes a reader outside the read handler left in the input
    // stream's buffer come back as a read event.
    if (p->raw && p->handlers[peer_event_read] && !p->read_due && !p->connecting && input_waiting(p))
        p->read_due = next_pass();
    return p->revents || has_due_work(p);
}

bool settle(connection_state_t* st)
{
    bool work = false;
    for (ring* it = st->ready.first(); it && it != st->ready.end();) {
        ring* next = it->next;
        if (settle_peer(peer_of_ready(it)))
            work = true;
        else
            it->unlink();
        it = next;
    }
    return work;
}

void mark_all(connection_state_t* st)
{
    llist_for_each(it, &st->peers)
        mark(peer_of_node(it));
}

} // namespace sl
