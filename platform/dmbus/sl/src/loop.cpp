// The event loop: one wait on the kernel's interest sets of the listed
// connections, the timers and the signal pipe, then one pass of handlers
// over the peers that have work.
#include "internal.h"

#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <climits>
#include <new>
#include <vector>

namespace sl {

uint64_t pass = 0;
int pass_depth = 0;
bool pending = false;
bool after_signal = false;

} // namespace sl

namespace {

constexpr int max_events = 256;
epoll_event events[max_events];

int timeout_ms(bool nonblocking, int arg)
{
    if (nonblocking || arg < 0)
        return 0;
    int ms = -1;
    int64_t deadline;
    if (!sl::timer_heap.empty() && sl::next_timer(&deadline)) {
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

void clear_sets(fd_set* rd, fd_set* wr)
{
    if (rd)
        FD_ZERO(rd);
    if (wr)
        FD_ZERO(wr);
}

void note(peer_info_t* p, uint32_t ev)
{
    p->revents = static_cast<short>(ev & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP));
    if (p->revents)
        sl::mark_event(p);
}

void inform(int fd, uint32_t ev, fd_set* rd, fd_set* wr)
{
    if (fd < 0 || fd >= FD_SETSIZE)
        return;
    if (rd && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        FD_SET(fd, rd);
    if (wr && (ev & EPOLLOUT))
        FD_SET(fd, wr);
}

// Takes what one interest set reports; the caller's sets only inform.
void take_events(int n, fd_set* rd, fd_set* wr)
{
    for (int i = 0; i < n; ++i) {
        uint32_t ev = events[i].events;
        uint64_t data = events[i].data.u64;
        if (!data) {
            inform(sl::signal_fd(), ev, rd, wr);   // the pass reads the pipe
            continue;
        }
        if (data & 1u) {
            // Each peer of a shared descriptor sees what it asked for.
            auto* s = reinterpret_cast<sl::fd_share*>(data & ~uint64_t(1));
            inform(s->fd, ev, rd, wr);
            for (peer_info_t* p : s->peers)
                note(p, ev & (p->registered | EPOLLERR | EPOLLHUP));
            continue;
        }
        auto* p = reinterpret_cast<peer_info_t*>(data);
        inform(p->fd, ev, rd, wr);
        note(p, ev);
    }
}

// Every listed connection that is set up.
template <typename F>
void each_set(llist_t* conns, F&& f)
{
    for (llist_iterator_t* cit = conns->head; cit; cit = cit->next) {
        if (connection_state_t* st = sl::con_of(cit)->state)
            f(st);
    }
}

// The wait itself. One connection: its interest set, which holds the
// signal pipe too. Several: poll their interest sets, then collect from
// the ready ones.
int wait_sets(llist_t* conns, size_t count, connection_state_t* only, int ms, fd_set* rd, fd_set* wr)
{
    if (count == 1) {
        int n = epoll_wait(only->epfd, events, max_events, ms);
        if (n > 0)
            take_events(n, rd, wr);
        return n;
    }
    std::vector<pollfd> fds;
    std::vector<connection_state_t*> sets;
    try {
        if (count == 0 && sl::signal_fd() >= 0)
            fds.push_back({sl::signal_fd(), POLLIN, 0});
        each_set(conns, [&](connection_state_t* st) {
            fds.push_back({st->epfd, POLLIN, 0});
            sets.push_back(st);
        });
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    int r = poll(fds.data(), fds.size(), ms);
    if (r <= 0)
        return r;
    for (size_t i = 0; i < sets.size(); ++i) {
        if (!fds[i].revents)
            continue;
        int n = epoll_wait(sets[i]->epfd, events, max_events, 0);
        if (n > 0)
            take_events(n, rd, wr);
    }
    return r;
}

// The peers of one connection with work at the start of the pass: taken
// off the ready list one at a time, so that a handler that destroys a peer
// further down simply removes it.
void dispatch_ready(connection_state_t* st, uint64_t now)
{
    sl::ring_list share;
    share.take_all(st->ready);
    st->epoch++;
    while (sl::ring* it = share.pop_front()) {
        peer_info_t* p = sl::peer_of_ready(it);
        sl::dispatch(p, now);
        if (!sl::alive(p))
            continue;
        // What it wants now goes to the kernel; it stays on the ready list
        // only with work left (a later handler may put it back).
        sl::apply_interest(p);
        if (p->revents || sl::has_due_work(p))
            sl::mark(p);
        else if (p->ready.linked() && p->ready.epoch == st->epoch)
            p->ready.unlink();   // marked by its own handlers: nothing left to look at
    }
}

// Sends the output handlers wrote, and settles the peers of the ready list
// as the next wait would: only those with work left stay on it (whatever
// changes a peer's interest before the wait puts it back).
void send_ready(connection_state_t* st)
{
    if (!st->fresh)
        return;
    sl::ring_list share;
    share.take_all(st->ready);
    st->epoch++;
    while (sl::ring* it = share.pop_front()) {
        peer_info_t* p = sl::peer_of_ready(it);
        sl::send_fresh(p);
        if (sl::alive(p) && sl::settle_peer(p))
            sl::mark(p);
    }
}

} // namespace

extern "C" {

int connection_waitForEvents_r(llist_t* conns, int arg, fd_set* rd, fd_set* wr)
{
    if (!conns) {
        sl::invalid_param();
        return -1;
    }
    clear_sets(rd, wr);
    bool nonblocking = sl::pending || sl::after_signal || sl::signal_pending();
    sl::after_signal = false;
    bool watching = sl::signal_fd() >= 0;
    size_t count = 0;
    connection_state_t* only = nullptr;
    each_set(conns, [&](connection_state_t* st) {
        if (!st->share_waiting.empty())
            sl::share_recheck(st);
        if (sl::settle(st))
            nonblocking = true;
        sl::watch_signals(st);
        watching = watching || st->watched > 0;
        only = st;
        ++count;
    });
    int ms = timeout_ms(nonblocking, arg);
    if (!watching && ms < 0)
        return 0;   // nothing could ever wake this wait
    // Kept blocks go back once the loop is idle: the pass after this wait
    // gives them back when it wakes for nothing else.
    int idle = sl::blocks_waiting() ? sl::blocks_due_ms() : -1;
    if (idle >= 0 && (ms < 0 || idle < ms))
        ms = idle;
    int n = wait_sets(conns, count, only, ms, rd, wr);
    if (n < 0) {
        int err = errno;
        clear_sets(rd, wr);
        // A signal that is an event is just an event.
        if (err == EINTR && sl::signal_pending())
            return 0;
        dmbus_error = static_cast<dmbus_error_t>(err);
        return -1;
    }
    return 0;
}

int connection_handleEvents_r(llist_t* conns, fd_set* rd, fd_set* wr)
{
    (void) rd;   // the ready peers are known already
    (void) wr;
    if (!conns) {
        sl::invalid_param();
        return -1;
    }
    uint64_t now = ++sl::pass;
    ++sl::pass_depth;
    sl::pending = false;

    sl::run_signals();
    sl::run_timers(now);

    each_set(conns, [now](connection_state_t* st) { dispatch_ready(st, now); });

    for (llist_iterator_t* cit = conns->head; cit; cit = cit->next) {
        connection_state_t* st = sl::con_of(cit)->state;
        if (st && st->has_ops && st->ops.pass)
            st->ops.pass(sl::con_of(cit), st->ctx);
    }

    // Send what the handlers wrote; write done follows on the next pass.
    each_set(conns, send_ready);

    if (--sl::pass_depth == 0) {
        sl::free_pass_leftovers();
        if (sl::blocks_waiting())
            sl::blocks_idle();
    }
    return 0;
}

} // extern "C"
