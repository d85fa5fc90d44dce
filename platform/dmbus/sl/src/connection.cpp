// Connections (peer sets), library set-up, custom peers and the protocol hook.
#include "internal.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include <new>

namespace {

bool ssl_enabled = false;

// Returns true for a connection that has state; otherwise it returns whatever sl::invalid_param
// gives, which callers test as failure.
bool usable(const connection_info_t* con)
{
    if (!con || !con->state)
        return sl::invalid_param();
    return true;
}

} // namespace

extern "C" {

bool connection_initLibrary(void) { return true; }

void connection_exitLibrary(void)
{
    // Process-wide teardown: timers, signal handling, the graveyard (passed no connection here)
    // and blocks are shared by every connection.
    sl::destroy_all_timers();
    sl::reset_signals();
    sl::free_graveyard(nullptr);
    sl::release_blocks();
}

void connection_enableSSL(bool enable) { ssl_enabled = enable; }

bool connection_sslEnabled(void) { return ssl_enabled; }

connection_info_t* connection_create(void)
{
    auto* con = new (std::nothrow) connection_info_t{};
    auto* st = new (std::nothrow) connection_state_t;
    // Either allocation may fail alone; deleting both frees whichever succeeded, since deleting a
    // null pointer does nothing.
    if (!con || !st) {
        delete con;
        delete st;
        dmbus_error = dmbus_error_no_memory;
        return nullptr;
    }
    // EPOLL_CLOEXEC keeps the epoll descriptor from leaking into programs started by exec.
    st->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (st->epfd < 0) {
        // The errno value is stored directly as the library's error code.
        dmbus_error = static_cast<dmbus_error_t>(errno);
        delete con;
        delete st;
        return nullptr;
    }
    llist_initialize(&con->connections);
    llist_initialize(&st->peers);
    con->state = st;
    return con;
}

void connection_destroy(connection_info_t* con)
{
    if (!usable(con))
        return;
    connection_state_t* st = con->state;
    // Destroying runs close handlers, which may destroy other peers.
    while (llist_iterator_t* it = llist_first(&st->peers))
        sl::destroy(sl::peer_of_node(it));
    // Only after every peer is destroyed are the graveyard and then the zombies freed.
    sl::free_graveyard(con);
    for (peer_info_t* p : st->zombies)
        sl::free_peer(p);
    // Unlinks this connection from any list it sits on before its own list is cleaned up.
    llist_iterator_take(&con->it);
    llist_cleanup(&con->connections);
    st->ready.clear();
    close(st->epfd);
    delete st;
    delete con;
}

peer_info_t* connection_find(connection_info_t* con, int fd)
{
    if (!usable(con) || fd < 0) {
        sl::invalid_param();
        return nullptr;
    }
    // A linear scan; the first peer with a matching descriptor wins.
    llist_for_each(it, &con->state->peers) {
        peer_info_t* p = sl::peer_of_node(it);
        if (p->fd == fd)
            return p;
    }
    dmbus_error = dmbus_error_not_found;
    return nullptr;
}

peer_info_t* connection_addCustom(connection_info_t* con, int fd)
{
    if (!usable(con) || fd < 0) {
        sl::invalid_param();
        return nullptr;
    }
    // F_GETFD fails with EBADF on a closed descriptor, so a stale fd is refused before a peer is
    // made.
    if (fcntl(fd, F_GETFD) < 0) {
        dmbus_error = static_cast<dmbus_error_t>(errno);
        return nullptr;
    }
    peer_info_t* p = sl::peer_new(con, fd, sl::role::custom, peer_type_custom_fd);
    // Raw peers are driven by their own handlers rather than the protocol.
    if (p)
        p->raw = true;
    return p;
}

bool connection_setProtocol(connection_info_t* con, const connection_protocol_t* ops, void* ctx)
{
    if (!usable(con))
        return false;
    connection_state_t* st = con->state;
    // A null ops table clears the hook, and ctx is then dropped.
    st->has_ops = ops != nullptr;
    st->ops = ops ? *ops : connection_protocol_t{};
    st->ctx = ops ? ctx : nullptr;
    sl::mark_all(st);   // which peers are read depends on it
    return true;
}

void* connection_protocolContext(connection_info_t* con)
{
    if (!usable(con))
        return nullptr;
    return con->state->ctx;
}

void connection_markPending(void) { sl::pending = true; }

} // extern "C"
