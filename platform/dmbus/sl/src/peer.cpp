// Peer records, their accessors and their end: close, destroy, free.
#include "internal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace sl {

// destroy leaves each record allocated and queues it here, unless a bus client takes it to the
// connection's zombies; only free_graveyard deletes what is queued.
std::vector<peer_info_t*> graveyard;

} // namespace sl

namespace {

// A null or destroyed peer is reported through invalid_param. A closed peer still passes.
bool usable(const peer_info_t* p)
{
    if (!p || p->type == peer_type_deleted)
        return sl::invalid_param();
    return true;
}

} // namespace

namespace sl {

// If allocation fails, this sets no_memory and returns null without closing fd; make_peer closes
// it. Every peer joins the connection's peer list. Only connection-type peers also join
// con->connections.
peer_info_t* peer_new(connection_info_t* con, int fd, role r, int type)
{
    peer_info_t* p = new (std::nothrow) peer_info_t;
    if (!p) {
        dmbus_error = dmbus_error_no_memory;
        return nullptr;
    }
    p->con = con;
    p->fd = fd;
    p->role = r;
    p->type = type;
    p->out.keep = out_keep;
    p->entry.peer = p;
    attach_principal(p);
    llist_append(&con->state->peers, &p->node);
    if (type == peer_type_connection)
        llist_append(&con->connections, &p->entry.it);
    mark(p);   // registered before the next wait
    return p;
}

// Returns at once when fd is already negative, so a second call does nothing. A custom-role
// descriptor is unregistered but never closed here. Closing any other descriptor calls
// descriptor_freed, so listeners paused for lack of descriptors accept again.
void close_socket(peer_info_t* p)
{
    if (p->fd < 0)
        return;
    unregister(p);
    if (p->role != role::custom) {
        if (p->ipc_file) {
            // Remove the socket file only while it is still ours.
            struct stat st;
            const char* path = p->ipc_file->path.c_str();
            // The inode check stops this from unlinking a socket file that another process created
            // at the same path after ours.
            if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == p->ipc_file->ino)
                unlink(path);
        }
        close(p->fd);
        descriptor_freed();
    }
    p->fd = -1;
    p->connecting = false;
}

// The type becomes deleted before any handler runs. A nested destroy of the same peer then returns
// at once, and usable rejects the peer in every call that uses it.
void destroy(peer_info_t* p)
{
    if (!p || p->type == peer_type_deleted)
        return;
    connection_state_t* st = p->con->state;
    if (p->role == role::listen)
        forget_listener(p);
    close_socket(p);
    p->type = peer_type_deleted;
    account(p);
    if (p->holding.linked())
        p->holding.unlink();
    detach_principal(p);
    llist_iterator_take(&p->entry.it);
    llist_iterator_take(&p->node);
    if (p->ready.linked())
        p->ready.unlink();
    p->eof = true;

    // The close handler is taken before the array is cleared, so it runs once, and no other event
    // handler can fire from inside the close callbacks.
    peer_event_handler_t on_close = p->handlers[peer_event_close];
    std::fill(std::begin(p->handlers), std::end(p->handlers), nullptr);
    // Swapping the list out runs each close handler once. peer_addCloseHandler fails on the
    // deleted peer, so handlers cannot be added from inside the callbacks.
    std::vector<peer_event_handler_t> list;
    list.swap(p->close_handlers);
    if (on_close)
        on_close(p);
    for (peer_event_handler_t h : list)
        h(p);
    // The connection's closed op is skipped for custom peers, and for raw peers that have no
    // protocol data.
    if (st->has_ops && st->ops.closed && p->role != role::custom && (!p->raw || p->proto))
        st->ops.closed(p, st->ctx);

    p->out.release();
    set_fresh(p, false);
    // If the push fails, the record is on neither list, so it is never freed.
    try {
        // A bus client peer may be held for the whole run (the system bus).
        if (p->role == role::client && !p->raw)
            st->zombies.push_back(p);
        else
            graveyard.push_back(p);
    } catch (const std::bad_alloc&) {
        // Leaking it is the safe way out.
    }
}

// Releases both buffers and the streams before the delete.
void free_peer(peer_info_t* p)
{
    p->in.release();
    p->out.release();
    close_streams(p);
    delete p;
}

// A null connection frees every queued record. Otherwise only that connection's records are freed,
// and the rest keep their order. Example: [a(c1), b(c2), c(c1)] with only=c1 partitions to [b, a,
// c], frees a and c, and leaves [b].
void free_graveyard(connection_info_t* only)
{
    if (graveyard.empty())
        return;
    if (!only) {
        // The vector is swapped out first, so graveyard is already empty while its records are
        // freed.
        std::vector<peer_info_t*> list;
        list.swap(graveyard);
        for (peer_info_t* p : list)
            free_peer(p);
        return;
    }
    auto others = std::stable_partition(graveyard.begin(), graveyard.end(),
                                        [only](peer_info_t* p) { return p->con != only; });
    for (auto it = others; it != graveyard.end(); ++it)
        free_peer(*it);
    graveyard.erase(others, graveyard.end());
}

} // namespace sl

extern "C" {

// The event must lie between accepted and close. Every call, even one that clears a handler, makes
// the peer raw.
bool peer_setEventHandler(peer_info_t* peer, int event, uint32_t flags, peer_event_handler_t handler)
{
    if (!usable(peer) || event < peer_event_accepted || event > peer_event_close)
        return sl::invalid_param();
    peer->handlers[event] = handler;
    peer->raw = true;
    sl::mark(peer);   // the interest may change
    if (!handler) {
        // Nobody is left to tell: the pass it was due on need not come.
        if (event == peer_event_write_done)
            peer->write_done_due = 0;
        return true;
    }
    // A new read handler on a connection is scheduled for the next pass when input is already
    // buffered or the peer has reached end of stream, so it sees data that arrived before it was
    // set.
    if (event == peer_event_read && peer->type == peer_type_connection) {
        peer->hangup = false;
        if (sl::input_waiting(peer) || peer->eof)
            peer->read_due = sl::next_pass();
    }
    // When nothing is queued and no connect is pending, write done is due at once, on the next
    // pass.
    if (event == peer_event_write_done && peer->type == peer_type_connection && !peer->connecting && peer->out.empty())
        peer->write_done_due = sl::next_pass();
    return true;
}

uint32_t peer_capabilities(peer_info_t* peer)
{
    if (!usable(peer))
        return 0;
    // Only connection peers report the sendfile capability.
    return peer->type == peer_type_connection ? PEER_CAP_SENDFILE : 0;
}

int peer_getFd(peer_info_t* peer)
{
    if (!usable(peer))
        return -1;
    // A closed peer returns its negative fd and also sets not_connected.
    if (peer->fd < 0)
        dmbus_error = dmbus_error_not_connected;
    return peer->fd;
}

void* peer_getUserData(peer_info_t* peer)
{
    // Only null is rejected here. The user data and protocol data getters therefore still work
    // inside close handlers, where the peer is already deleted and usable fails.
    if (!peer) {
        sl::invalid_param();
        return nullptr;
    }
    return peer->user;
}

bool peer_setUserData(peer_info_t* peer, void* data)
{
    if (!usable(peer))
        return false;
    peer->user = data;
    return true;
}

bool peer_addCloseHandler(peer_info_t* peer, peer_event_handler_t handler)
{
    // The same handler may be added more than once, and each copy runs.
    if (!usable(peer) || !handler)
        return sl::invalid_param();
    try {
        peer->close_handlers.push_back(handler);
    } catch (const std::bad_alloc&) {
        dmbus_error = dmbus_error_no_memory;
        return false;
    }
    return true;
}

bool peer_removeCloseHandler(peer_info_t* peer, peer_event_handler_t handler)
{
    if (!usable(peer) || !handler)
        return sl::invalid_param();
    auto& v = peer->close_handlers;
    // Removes only the first matching copy.
    auto it = std::find(v.begin(), v.end(), handler);
    if (it == v.end()) {
        dmbus_error = dmbus_error_not_found;
        return false;
    }
    v.erase(it);
    return true;
}

// A closed peer returns at once. Only connection, custom and listen peers take the closed type;
// others keep their type. The record stays until peer_destroy. Setting close_due and marking the
// peer delivers its close event on the next pass.
void peer_close(peer_info_t* peer)
{
    if (!usable(peer) || peer->type == peer_type_closed)
        return;
    sl::close_socket(peer);
    if (peer->type == peer_type_connection || peer->role == sl::role::custom || peer->type == peer_type_listen)
        peer->type = peer_type_closed;
    sl::account(peer);
    peer->eof = true;
    peer->close_due = sl::next_pass();
    sl::mark(peer);
}

void peer_destroy(peer_info_t* peer)
{
    if (!usable(peer))
        return;
    sl::destroy(peer);
}

connection_info_t* peer_connection(peer_info_t* peer)
{
    if (!peer) {
        sl::invalid_param();
        return nullptr;
    }
    return peer->con;
}

int peer_type(peer_info_t* peer)
{
    if (!peer) {
        sl::invalid_param();
        return peer_type_unknown;
    }
    return peer->type;
}

int peer_closeReason(peer_info_t* peer)
{
    if (!peer) {
        sl::invalid_param();
        return -1;
    }
    // Returns in_error, the stored reason for the close.
    return peer->in_error;
}

bool peer_isRaw(peer_info_t* peer)
{
    if (!usable(peer))
        return false;
    return peer->raw;
}

void* peer_getProtocolData(peer_info_t* peer)
{
    if (!peer) {
        sl::invalid_param();
        return nullptr;
    }
    return peer->proto;
}

bool peer_setProtocolData(peer_info_t* peer, void* data)
{
    if (!peer)
        return sl::invalid_param();
    peer->proto = data;
    return true;
}

bool peer_isClient(peer_info_t* peer)
{
    if (!usable(peer))
        return false;
    return peer->role == sl::role::client;
}

bool peer_getCredentials(peer_info_t* peer, pid_t* pid, uid_t* uid, gid_t* gid)
{
    if (!usable(peer))
        return false;
    // Credentials come from SO_PEERCRED, so only local connection peers with an open descriptor
    // qualify. Null output pointers are skipped.
    if (!peer->local || peer->fd < 0 || peer->type != peer_type_connection)
        return sl::invalid_param();
    struct ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(peer->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        dmbus_error = static_cast<dmbus_error_t>(errno);
        return false;
    }
    if (pid)
        *pid = cred.pid;
    if (uid)
        *uid = cred.uid;
    if (gid)
        *gid = cred.gid;
    return true;
}

} // extern "C"
