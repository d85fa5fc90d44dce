// Connecting peers over local (IPC) and TCP sockets, listening on TCP
// (local listening in ipc_listen.cpp), and accepting.
#include "internal.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <tvrtrace/tvrtrace.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Rejects a null connection, one with no state, and null or empty text.
bool usable(const connection_info_t* con, const char* text)
{
    if (!con || !con->state || !text || !*text)
        return sl::invalid_param();
    return true;
}

// An error value of 0 is mapped to EIO, so a failure never reports 0.
void set_errno_error(int err) { dmbus_error = static_cast<dmbus_error_t>(err ? err : EIO); }

bool ipc_address(const char* path, sockaddr_un* sa)
{
    size_t len = strlen(path);
    // Rejecting a length equal to the size leaves room for the terminating NUL that the memset
    // provides.
    if (len >= sizeof sa->sun_path) {
        set_errno_error(ENAMETOOLONG);
        return false;
    }
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    memcpy(sa->sun_path, path, len);
    return true;
}

// getaddrinfo for a stream socket; its failure goes to dmbus_error.
addrinfo* resolve(const char* host, const char* port, int flags)
{
    addrinfo hints{};
    // AF_UNSPEC lets both IPv4 and IPv6 results come back, and the callers try them in order.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, port, &hints, &res);
    if (rc == 0)
        return res;
    // Other getaddrinfo codes are added to address_lookup by their absolute value, because those
    // codes may be negative.
    if (rc == EAI_SYSTEM)
        set_errno_error(errno);
    else
        dmbus_error = static_cast<dmbus_error_t>(dmbus_error_address_lookup + (rc < 0 ? -rc : rc));
    return nullptr;
}

void no_delay(int fd)
{
    int one = 1;
    // A failure here is ignored, and the socket is still used.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closes fd when the record cannot be made, so callers need no cleanup.
peer_info_t* make_peer(connection_info_t* con, int fd, sl::role r, int type, bool local)
{
    peer_info_t* p = sl::peer_new(con, fd, r, type);
    if (!p) {
        close(fd);
        return nullptr;
    }
    p->local = local;
    return p;
}

} // namespace

extern "C" {

peer_info_t* connection_listenOnTCP(connection_info_t* con, const char* addr, const char* port, uint32_t attrs)
{
    if (!con || !con->state || !port || !*port) {
        sl::invalid_param();
        return nullptr;
    }
    // A null or empty address becomes a null host, which with AI_PASSIVE binds the wildcard
    // address.
    addrinfo* res = resolve(addr && *addr ? addr : nullptr, port, AI_PASSIVE);
    if (!res)
        return nullptr;
    int err = EADDRNOTAVAIL;
    int fd = -1;
    // The first result that both binds and listens wins. err keeps the errno of the last failure.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0)
            break;
        err = errno;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        set_errno_error(err);
        return nullptr;
    }
    return make_peer(con, fd, sl::role::listen, peer_type_listen, false);
}

peer_info_t* connection_connectToIPC(connection_info_t* con, const char* path)
{
    sockaddr_un sa;
    if (!usable(con, path) || !ipc_address(path, &sa))
        return nullptr;
    // The socket stays blocking during connect, so the connect finishes in this call, bounded by
    // SO_SNDTIMEO.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_errno_error(errno);
        return nullptr;
    }
    // A local connect completes at once unless the backlog is full; bound
    // that case instead of blocking forever.
    struct timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        int err = errno;
        close(fd);
        set_errno_error(err);
        return nullptr;
    }
    // A zero timeout removes the bound again. Then the socket is made nonblocking for the loop.
    tv = {0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    peer_info_t* p = make_peer(con, fd, sl::role::client, peer_type_connection, true);
    // Connected is reported on the next pass, not inside this call.
    if (p)
        p->connected_due = sl::next_pass();
    return p;
}

peer_info_t* connection_connectToTCP(connection_info_t* con, const char* host, const char* port, uint32_t attrs)
{
    if (!usable(con, host) || !port || !*port) {
        sl::invalid_param();
        return nullptr;
    }
    // Flags 0 resolves the host as a destination, not for binding.
    addrinfo* res = resolve(host, port, 0);
    if (!res)
        return nullptr;
    int err = ECONNREFUSED;
    int fd = -1;
    bool pending = false;
    // Each result is tried in turn. The loop stops at the first connect that succeeds at once or
    // returns EINPROGRESS.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        no_delay(fd);
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            break;
        if (errno == EINPROGRESS) {
            pending = true;
            break;
        }
        err = errno;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        set_errno_error(err);
        return nullptr;
    }
    peer_info_t* p = make_peer(con, fd, sl::role::client, peer_type_connection, false);
    if (!p)
        return nullptr;
    // A pending connect leaves connected_due unset and sets connecting instead.
    p->connecting = pending;
    if (!pending)
        p->connected_due = sl::next_pass();
    return p;
}

} // extern "C"

namespace {

// Out of descriptors, a listener stays readable and accept keeps failing:
// it is not watched until one of ours is closed or the retry timer fires.
constexpr uint32_t accept_retry_ms = 250;
// Listeners paused by pause_accepting; descriptor_freed or the retry timer brings them back.
std::vector<peer_info_t*> paused;
bool warned = false;   // once until an accept finds the backlog empty again

// Stops the retry timer and marks the listener, so its read interest goes back to the kernel.
void resume(peer_info_t* listener)
{
    listener->accept_paused = false;
    if (listener->accept_retry)
        dmbus_timer_stop(listener->accept_retry);
    sl::mark(listener);
}

void retry_accept(dmbus_timer_t*, void* user)
{
    auto* listener = static_cast<peer_info_t*>(user);
    std::erase(paused, listener);
    resume(listener);
}

// The timer is created once per listener and reused. If creation fails, only descriptor_freed can
// resume the listener.
void pause_accepting(peer_info_t* listener, int err)
{
    if (!warned) {
        warned = true;
        TRACE_WARNING("Out of descriptors (%s): listener %d accepts again once one is free", strerror(err),
                      listener->fd);
    }
    if (!listener->accept_retry) {
        listener->accept_retry = dmbus_timer_create();
        if (listener->accept_retry) {
            dmbus_timer_setHandler(listener->accept_retry, retry_accept);
            dmbus_timer_setUserData(listener->accept_retry, listener);
        }
    }
    try {
        paused.push_back(listener);
    } catch (const std::bad_alloc&) {
        // The timer alone brings it back.
    }
    listener->accept_paused = true;
    // Each pause restarts the timer for the full 250 ms.
    if (listener->accept_retry)
        dmbus_timer_start(listener->accept_retry, accept_retry_ms);
    sl::mark(listener);
}

} // namespace

namespace sl {

// The list is swapped out before resuming, so the loop does not walk the vector that resume works
// on.
void descriptor_freed()
{
    if (paused.empty())
        return;
    std::vector<peer_info_t*> list;
    list.swap(paused);
    for (peer_info_t* p : list)
        resume(p);
}

// Called by destroy for listeners. It removes the listener from the paused list and destroys its
// timer, so neither can reach the record after it is freed.
void forget_listener(peer_info_t* listener)
{
    std::erase(paused, listener);
    listener->accept_paused = false;
    if (listener->accept_retry) {
        dmbus_timer_destroy(listener->accept_retry);
        listener->accept_retry = nullptr;
    }
}

// Takes what the listening peer has waiting, a bounded number per pass.
void accept_peers(peer_info_t* listener)
{
    // Accepts at most 64 connections per call; retried EINTR and ECONNABORTED attempts also count.
    // The loop also stops once the listener is destroyed, closed or paused, or has no accepted
    // handler and no connection ops.
    connection_info_t* con = listener->con;
    connection_state_t* st = con->state;
    // Until nobody takes them any more: an accepted handler that removed
    // itself (a connection limit) leaves the rest in the backlog.
    for (int i = 0; i < 64 && alive(listener) && listener->fd >= 0 && !listener->accept_paused &&
                    (listener->handlers[peer_event_accepted] || st->has_ops);
         ++i) {
        int fd = accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Descriptor or memory exhaustion pauses the listener. An empty backlog clears warned,
            // so the next exhaustion is logged again. Any other error just ends this call.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pause_accepting(listener, errno);
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
                warned = false;
            return;
        }
        if (!listener->local)
            no_delay(fd);
        peer_info_t* p = make_peer(con, fd, role::accepted, peer_type_connection, listener->local);
        if (!p)
            return;
        // The accepted handler sees the listening peer's user data.
        p->user = listener->user;
        bool ok = true;
        if (peer_event_handler_t h = listener->handlers[peer_event_accepted]) {
            p->raw = true;
            ok = h(p);
        } else if (st->has_ops && st->ops.accepted) {
            ok = st->ops.accepted(p, st->ctx);
        }
        // A handler that returns false has its peer destroyed, unless it already destroyed the
        // peer. A handler that returns true gets the peer's first read started.
        if (!ok && alive(p))
            destroy(p);
        else if (ok)
            read_first(p);
    }
}

} // namespace sl
