/* libdbus's watches and time-outs on the bus event loop. libdbus gives a
 * socket two watches, one per direction; each descriptor is one custom
 * peer whose read handler serves the read watch and whose write handler
 * the write watch, each present while its watch is enabled. */
#include "dbus_interface.h"

#include "dmbus_bridge.h"

#include <dmbus/sl/protocol.h>

#include <sys/ioctl.h>

#include <map>
#include <memory>

namespace {

struct WatchPeer {
    int fd = -1;
    peer_info_t* peer = nullptr;
    DBusWatch* read = nullptr;
    DBusWatch* write = nullptr;
};

std::map<int, std::unique_ptr<WatchPeer>> watch_peers;

/* libdbus reads a few KiB a call: a socket that holds more is read on in
 * the same event, up to this much, so that the calls queued behind a large
 * one's bytes are reached in a few passes, not thousands. */
constexpr int kReadBytes = 256 * 1024;

WatchPeer* find_fd(int fd);

/* Bytes waiting in the socket (0 when it cannot tell). */
int readable(int fd)
{
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

/* Readiness of one direction goes to the watch of that direction only. */
bool dbus_watch_event(peer_info_t* peer, bool write)
{
    auto* wp = static_cast<WatchPeer*>(peer_getUserData(peer));
    DBusWatch* watch = wp ? (write ? wp->write : wp->read) : nullptr;
    if (!watch) {
        TRACE_NOTICE("No dbus watch available");
        return true;
    }
    TRACE_INFO("%s", write ? "dbus handle write event" : "dbus handle read event");
    if (write) {
        /* May remove the watches (a lost connection): wp is not touched after. */
        dbus_watch_handle(watch, DBUS_WATCH_WRITABLE);
        return true;
    }
    int fd = wp->fd;
    int before = readable(fd);
    for (int budget = kReadBytes; budget > 0;) {
        dbus_watch_handle(watch, DBUS_WATCH_READABLE);
        /* The handling may remove or disable the watch (a lost connection,
         * libdbus's own bound of what it holds unread). */
        wp = find_fd(fd);
        watch = wp ? wp->read : nullptr;
        int after = readable(fd);
        if (!watch || !dbus_watch_get_enabled(watch) || after <= 0 || after >= before) {
            break;
        }
        budget -= before - after;
        before = after; /* what arrived meanwhile only ends the event sooner */
    }
    return true;
}

bool dbus_read_watch_handler(peer_info_t* peer)
{
    return dbus_watch_event(peer, false);
}

bool dbus_write_watch_handler(peer_info_t* peer)
{
    return dbus_watch_event(peer, true);
}

/* Each direction's handler is there exactly while its watch is enabled. */
void apply(WatchPeer* wp)
{
    bool reading = wp->read && dbus_watch_get_enabled(wp->read);
    bool writing = wp->write && dbus_watch_get_enabled(wp->write);
    if (reading) {
        TRACE_INFO("Set read handler for %d", wp->fd);
    }
    if (writing) {
        TRACE_INFO("Set write handler for %d", wp->fd);
    }
    peer_setEventHandler(wp->peer, peer_event_read, 1, reading ? dbus_read_watch_handler : nullptr);
    peer_setEventHandler(wp->peer, peer_event_write, 0, writing ? dbus_write_watch_handler : nullptr);
}

WatchPeer* find_fd(int fd)
{
    auto it = watch_peers.find(fd);
    return it == watch_peers.end() ? nullptr : it->second.get();
}

WatchPeer* find(DBusWatch* watch)
{
    return find_fd(dbus_watch_get_unix_fd(watch));
}

dbus_bool_t dbus_cb_add_watch(DBusWatch* watch, void*)
{
    TRACE_ENTER();
    if (!appconfig.dmbus) {
        TRACE_ERROR("No dmbus context available, failing");
        TRACE_LEAVE();
        return FALSE;
    }
    int fd = dbus_watch_get_unix_fd(watch);
    TRACE_INFO("====> DBUS: Adding watch for %d", fd);
    WatchPeer* wp = find(watch);
    if (!wp) {
        peer_info_t* peer = connection_addCustom(dmbus_connection(appconfig.dmbus), fd);
        if (!peer) {
            TRACE_ERROR("Failed to create peer info for dbus watch");
            TRACE_LEAVE();
            return FALSE;
        }
        auto fresh = std::make_unique<WatchPeer>();
        fresh->fd = fd;
        fresh->peer = peer;
        wp = fresh.get();
        watch_peers[fd] = std::move(fresh);
        peer_setUserData(peer, wp);
    }
    unsigned flags = dbus_watch_get_flags(watch);
    if (flags & DBUS_WATCH_READABLE) {
        wp->read = watch;
    }
    if (flags & DBUS_WATCH_WRITABLE) {
        wp->write = watch;
    }
    if (!dbus_watch_get_enabled(watch)) {
        TRACE_NOTICE("Added disabled watch (%d)", fd);
    }
    apply(wp);
    TRACE_LEAVE();
    return TRUE;
}

void dbus_cb_remove_watch(DBusWatch* watch, void*)
{
    TRACE_ENTER();
    WatchPeer* wp = find(watch);
    TRACE_INFO("====> DBUS: Removing watch for %d", dbus_watch_get_unix_fd(watch));
    if (wp) {
        if (wp->read == watch) {
            wp->read = nullptr;
        }
        if (wp->write == watch) {
            wp->write = nullptr;
        }
        if (wp->read || wp->write) {
            apply(wp);
        } else {
            /* The descriptor is libdbus's: the peer only stops watching it. */
            peer_info_t* peer = wp->peer;
            watch_peers.erase(wp->fd);
            peer_setUserData(peer, nullptr);
            peer_destroy(peer);
        }
    }
    TRACE_LEAVE();
}

void dbus_cb_toggle_watch(DBusWatch* watch, void*)
{
    TRACE_ENTER();
    TRACE_INFO("====> DBUS: toggle watch for %d", dbus_watch_get_unix_fd(watch));
    if (WatchPeer* wp = find(watch)) {
        if (!dbus_watch_get_enabled(watch)) {
            TRACE_NOTICE("Disabled watch");
        }
        apply(wp);
    }
    TRACE_LEAVE();
}

/* ---- time-outs: one bus timer each -------------------------------------------- */

struct TimeoutTimer {
    DBusTimeout* timeout = nullptr;
    dmbus_timer_t* timer = nullptr;
};

void on_timer(dmbus_timer_t* timer, void* userdata)
{
    auto* tt = static_cast<TimeoutTimer*>(userdata);
    DBusTimeout* timeout = tt->timeout;
    /* libdbus's time-outs repeat until it disables or removes them; handling
     * may remove this one (and destroy the timer), so re-arm first. */
    if (dbus_timeout_get_enabled(timeout)) {
        dmbus_timer_start(timer, uint32_t(dbus_timeout_get_interval(timeout)));
    }
    dbus_timeout_handle(timeout);
}

dbus_bool_t dbus_cb_add_timeout(DBusTimeout* timeout, void*)
{
    auto tt = std::make_unique<TimeoutTimer>();
    tt->timeout = timeout;
    tt->timer = dmbus_timer_create();
    if (!tt->timer) {
        return FALSE;
    }
    dmbus_timer_setHandler(tt->timer, on_timer);
    dmbus_timer_setUserData(tt->timer, tt.get());
    if (dbus_timeout_get_enabled(timeout)) {
        dmbus_timer_start(tt->timer, uint32_t(dbus_timeout_get_interval(timeout)));
    }
    dbus_timeout_set_data(timeout, tt.release(), nullptr);
    return TRUE;
}

void dbus_cb_remove_timeout(DBusTimeout* timeout, void*)
{
    auto* tt = static_cast<TimeoutTimer*>(dbus_timeout_get_data(timeout));
    if (!tt) {
        return;
    }
    dbus_timeout_set_data(timeout, nullptr, nullptr);
    dmbus_timer_destroy(tt->timer);
    delete tt;
}

void dbus_cb_toggle_timeout(DBusTimeout* timeout, void*)
{
    auto* tt = static_cast<TimeoutTimer*>(dbus_timeout_get_data(timeout));
    if (!tt) {
        return;
    }
    if (dbus_timeout_get_enabled(timeout)) {
        dmbus_timer_start(tt->timer, uint32_t(dbus_timeout_get_interval(timeout)));
    } else {
        dmbus_timer_stop(tt->timer);
    }
}

/* Messages queued outside a watch event (during a blocking call, or a
 * time-out's error reply) must not wait for the next descriptor event. */
void dbus_cb_dispatch_status(DBusConnection*, DBusDispatchStatus status, void*)
{
    if (status == DBUS_DISPATCH_DATA_REMAINS) {
        connection_markPending();
    }
}

} // namespace

bool dbus_watch_install(DBusConnection* connection)
{
    if (!dbus_connection_set_watch_functions(connection, dbus_cb_add_watch, dbus_cb_remove_watch,
                                             dbus_cb_toggle_watch, nullptr, nullptr)) {
        TRACE_ERROR("Failed to set dbus watch callback functions");
        return false;
    }
    if (!dbus_connection_set_timeout_functions(connection, dbus_cb_add_timeout, dbus_cb_remove_timeout,
                                               dbus_cb_toggle_timeout, nullptr, nullptr)) {
        TRACE_ERROR("Failed to set dbus timeout callback functions");
        return false;
    }
    dbus_connection_set_dispatch_status_function(connection, dbus_cb_dispatch_status, nullptr, nullptr);
    return true;
}

void dbus_watch_uninstall(DBusConnection* connection)
{
    dbus_connection_set_dispatch_status_function(connection, nullptr, nullptr, nullptr);
    dbus_connection_set_watch_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_set_timeout_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
}
