// Who a peer is. The kernel says it for local peers (SO_PEERCRED); a user
// name in an open-session request is only recorded: it comes without any
// proof, so it grants no right and the stamped identity does not change.
#include <tvrtrace/tvrtrace.h>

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
        ps->uid = dmbus::wire::kEverybody;
        ps->pid = 0;
    }
    TRACE_INFO("Peer connected: uid %u, pid %u", ps->uid, ps->pid);
}

bool Router::privileged(const PeerState* ps) const
{
    return ps->uid == 0 || ps->uid == ownUid_;
}

void Router::openSession(PeerState* from, const dmbus::wire::RequestHead& view, uint32_t id)
{
    // Only recorded, for the trace: a frame's worth of name on each of a
    // user's connections would be memory nobody counts.
    std::string& session = from->named().session;
    session.assign(view.username.substr(0, kRecordedName));
    TRACE_INFO("Session of pid %u for user \"%s\" recorded; it stays uid %u", from->pid, session.c_str(),
               from->uid);
    sendEmpty(direct(from), dmbus_msg_done, id);
}

}  // namespace sysbus
