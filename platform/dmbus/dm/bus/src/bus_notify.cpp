// Standalone notifications.
#include <dmbus/dm/notification.h>
#include <dmbus/dm/notify_send.h>
#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>

#include "bus_internal.h"

using namespace dmbus;
using namespace dmbus::bus;

// Encodes the notification once; with a peer named it goes only there, without one to every
// connection peer of the context that is not raw.
bool dmbus_sendNotification(dmbus_t* dmbus, peer_info_t* to, uint32_t flags, notification_t* n)
{
    if (!dmbus || !n)
        return invalid();
    return guard(false, [&] {
        wire::Header h;
        h.type = dmbus_msg_notification;
        wire::Writer w;
        encodeNotification(w, n);
        if (w.overflow()) {
            dmbus_error = dmbus_error_out_of_range;
            return false;
        }
        // An application-started notification is kept for reconnecting, against the system bus
        // when no peer is named; dmbus_error is saved and restored so keeping it never alters the
        // error the send reports.
        if (notification_type(n) == notify_application_started) {
            auto err = dmbus_error;
            rememberAnnouncement(dmbus, to ? to : dmbus_systemBus(dmbus, false), n);
            dmbus_error = err;
        }
        if (to)
            return sendWritten(to, w, h);
        std::string_view frame = w.finish(h);
        // No peer: every bus peer of the context, the system bus included.
        bool any = false, sent = false;
        for (llist_iterator_t* it = llist_first(&dmbus->con->connections); it; it = llist_iterator_next(it)) {
            peer_info_t* peer = reinterpret_cast<connection_t*>(it)->peer;
            if (!peer || peer_type(peer) != peer_type_connection || peer_isRaw(peer))
                continue;
            any = true;
            sent = sendFrame(peer, frame) || sent;
        }
        // True when no peer qualified or at least one send succeeded; three peers with one success
        // gives true.
        return !any || sent;
    });
}
