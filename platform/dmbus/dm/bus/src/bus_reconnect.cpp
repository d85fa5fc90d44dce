// Getting the system bus back: a host whose router goes (killed or
// restarted) connects again with a growing delay, on a loop timer so the
// loop never blocks, and sends its application-started notification again.
// Requests pending on the lost peer were cancelled when it went.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include <dmbus/dm/notification.h>
#include <dmbus/dm/notify_send.h>
#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>
#include <dmbus/sl/timer.h>
#include <tvrtrace/tvrtrace.h>

#include "bus_internal.h"
#include "model.h"

namespace dmbus::bus {

// The first retry comes soon; later ones at most 250 ms apart, so a new
// router serves the host well within a second of coming up (a connect to
// no router costs next to nothing).
constexpr uint32_t kFirstDelayMs = 50;
// With doubling from 50, retries wait 50, 100, 200, then 250 ms every time after.
constexpr uint32_t kMaxDelayMs = 250;

// One per context, made by rememberAnnouncement and freed by dropSystemBusLink: where the system
// bus was, what was told to it, and the timer that dials it again.
struct SystemBusLink {
    dmbus_t* ctx = nullptr;
    peer_info_t* peer = nullptr;  // NULL while lost
    // Owned copy of the last application-started notification; systemBusLost starts retrying only
    // once it is set.
    notification_t* announcement = nullptr;
    // The peer's address from getpeername, addrLen its used length, which connectTo dials again.
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    dmbus_timer_t* timer = nullptr;
    uint32_t delay = kFirstDelayMs;
    // The bus's answer to the announcement it was sent last; NULL until it comes.
    notification_t* verdict = nullptr;

    ~SystemBusLink()
    {
        if (timer)
            dmbus_timer_destroy(timer);
        notification_destroy(announcement);
        notification_destroy(verdict);
    }
};

// A Unix socket is dialled by its path, cut at the first NUL or the field's end; anything else by
// numeric host and port from getnameinfo, null when that conversion fails.
static peer_info_t* connectTo(SystemBusLink& link)
{
    connection_info_t* con = dmbus_connection(link.ctx);
    if (link.addr.ss_family == AF_UNIX) {
        const auto* un = reinterpret_cast<const sockaddr_un*>(&link.addr);
        std::string path(un->sun_path, strnlen(un->sun_path, sizeof un->sun_path));
        return connection_connectToIPC(con, path.c_str());
    }
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&link.addr), link.addrLen, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return nullptr;
    return connection_connectToTCP(con, host, port, 0);
}

// On failure the delay doubles up to kMaxDelayMs and the timer is rearmed; on success the stored
// announcement is resent. Since it is the stored pointer and the peer now matches,
// rememberAnnouncement only clears the verdict.
static void retry(dmbus_timer_t*, void* data)
{
    auto* link = static_cast<SystemBusLink*>(data);
    guard(0, [&] {
        peer_info_t* peer = connectTo(*link);
        // A peer busPeer will not take, such as a system bus refused by trustedPeer, counts as a
        // failed attempt.
        if (!peer || !busPeer(peer, true)) {
            if (peer)
                peer_destroy(peer);
            link->delay = std::min(link->delay * 2, kMaxDelayMs);
            dmbus_timer_start(link->timer, link->delay);
            return 0;
        }
        TRACE_NOTICE("System bus back: %s announces itself again", link->ctx->name.c_str());
        link->delay = kFirstDelayMs;
        link->peer = peer;
        if (!dmbus_sendNotification(link->ctx, peer, 0, link->announcement))
            TRACE_ERROR("Failed to announce %s on the system bus (0x%8.8x)", link->ctx->name.c_str(), dmbus_error);
        return 0;
    });
}

// Only sends to a client peer count. The address is fetched again only when the peer changes, and
// the notification copied only when it is not the stored pointer. Every call drops the verdict,
// since the bus answers afresh. If getpeername fails, the link keeps its previous peer and
// announcement.
void rememberAnnouncement(dmbus_t* ctx, peer_info_t* to, const notification_t* n)
{
    if (!to || notification_type(n) != notify_application_started || !peer_isClient(to))
        return;
    SystemBusLink* link = ctx->systemLink;
    if (!link) {
        link = new SystemBusLink;
        link->ctx = ctx;
        ctx->systemLink = link;
    }
    if (link->peer != to) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (getpeername(peer_getFd(to), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;  // nowhere to come back to
        link->addr = addr;
        link->addrLen = len;
        link->peer = to;
    }
    if (link->announcement != n) {
        notification_t* copy = notification_copy(n);
        if (!copy)
            return;
        notification_destroy(link->announcement);
        link->announcement = copy;
    }
    // A new verdict is due.
    notification_destroy(link->verdict);
    link->verdict = nullptr;
}

// The trailing check keeps a lost link, whose peer is null, from matching a null sender.
bool awaitsVerdict(dmbus_t* ctx, peer_info_t* from)
{
    return ctx->systemLink && ctx->systemLink->peer == from && from;
}

// With no link or a failed copy the stored verdict is left unchanged.
void noteVerdict(dmbus_t* ctx, const notification_t* n)
{
    SystemBusLink* link = ctx->systemLink;
    notification_t* copy = notification_copy(n);
    if (!link || !copy) {
        notification_destroy(copy);
        return;
    }
    notification_destroy(link->verdict);
    link->verdict = copy;
}

// Only the link's current peer, and only after an announcement exists, triggers reconnecting. The
// timer is created once and reused; if it cannot be set up no retry is ever scheduled.
void systemBusLost(dmbus_t* ctx, peer_info_t* peer)
{
    SystemBusLink* link = ctx->systemLink;
    if (!link || link->peer != peer || !link->announcement)
        return;
    link->peer = nullptr;
    notification_destroy(link->verdict);
    link->verdict = nullptr;
    if (!link->timer) {
        link->timer = dmbus_timer_create();
        if (!link->timer || !dmbus_timer_setHandler(link->timer, retry) || !dmbus_timer_setUserData(link->timer, link)) {
            TRACE_ERROR("Lost the system bus: no timer to connect again");
            return;
        }
    }
    TRACE_WARNING("Lost the system bus: %s connects again", ctx->name.c_str());
    link->delay = kFirstDelayMs;
    dmbus_timer_start(link->timer, link->delay);
}

// Root children not among the announcement's Object parameters are appended to a copy. When
// connected, the copy is sent, and rememberAnnouncement stores it; when lost, it replaces the
// stored announcement directly.
void announceNewObjects(void* data)
{
    auto* ctx = static_cast<dmbus_t*>(data);
    SystemBusLink* link = ctx->systemLink;
    if (!link || !link->announcement)
        return;  // not announced yet: the host announces all it has
    guard(0, [&] {
        std::unordered_set<std::string> known;
        for (notification_parameter_t* p = notification_firstParameter(link->announcement); p;
             p = notification_nextParameter(p)) {
            if (std::strcmp(notification_parameter_name(p), "Object") != 0)
                continue;
            char* name = notification_parameter_value(p);
            if (name)
                known.insert(name);
            std::free(name);
        }
        notification_t* n = nullptr;
        for (object_t* child = object_firstChild(datamodel_root(ctx->dm)); child; child = object_nextSibling(child)) {
            const char* name = object_name(child, 0);
            if (!name || known.count(name))
                continue;
            // The copy is made only at the first new name; with A and B announced and root
            // children A, B, C, one copy gains C.
            if (!n && !(n = notification_copy(link->announcement)))
                return 0;
            notification_addParameter(n, notification_parameter_create("Object", name));
        }
        if (!n)
            return 0;
        TRACE_INFO("%s announces the top-level objects a load made", ctx->name.c_str());
        if (link->peer) {
            if (!dmbus_sendNotification(ctx, link->peer, 0, n))
                TRACE_ERROR("Failed to announce %s on the system bus (0x%8.8x)", ctx->name.c_str(), dmbus_error);
        } else {
            // Lost: the next connection announces it all.
            notification_destroy(link->announcement);
            link->announcement = n;
            n = nullptr;
        }
        notification_destroy(n);
        return 0;
    });
}

void dropSystemBusLink(dmbus_t* ctx)
{
    delete ctx->systemLink;
    ctx->systemLink = nullptr;
}

}  // namespace dmbus::bus

// The verdict is given only while connected; the link still owns it, and the next announcement,
// verdict or loss frees it.
const notification_t* dmbus_announcementVerdict(dmbus_t* dmbus)
{
    if (!dmbus) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    dmbus::bus::SystemBusLink* link = dmbus->systemLink;
    return link && link->peer ? link->verdict : nullptr;
}
