// Who a peer is. The kernel says it for local peers (SO_PEERCRED); a user
// name in an open-session request is only recorded: it comes without any
// proof, so it grants no right and the stamped identity does not change.
#include <tvrtrace/tvrtrace.h>

#include <dmbus/dm/types.h>
#include <dmbus/sl/protocol.h>

#include "router.h"
#include "wire_send.h"

namespace sysbus {

void Router::identify(PeerState* ps)
{
    pid_t pid = 0;
    uid_t uid = 0;
    if (peer_getCredentials(ps->peer, &pid, &uid, nullptr)) {
        ps->uid = uint32_t(uid);
        ps->pid = uint32_t(pid);
    } else {
        ps->uid = ACL_EVERYBODY;
        ps->pid = 0;
    }
    TRACE_INFO("Peer connected: uid %u, pid %u", ps->uid, ps->pid);
}

bool Router::privileged(const PeerState* ps) const
{
    return ps->uid == 0 || ps->uid == ownUid_;
}

void Router::openSession(PeerState* from, dmbus_message_t* msg)
{
    const request_t* view = dmbus_message_request(msg);
    const char* user = request_username(view);
    from->session = user ? user : "";
    TRACE_INFO("Session of pid %u for user \"%s\" recorded; it stays uid %u", from->pid, from->session.c_str(),
               from->uid);
    sendEmpty(from->peer, dmbus_msg_done, dmbus_message_id(msg));
}

}  // namespace sysbus
