// Connections per user: one user's processes together may hold only so
// many, so that nobody takes the router's descriptors from the others.
// Root and the bus's own user are the system itself and are not counted.
#include <tvrtrace/tvrtrace.h>

#include "router.h"

namespace sysbus {

bool Router::admit(PeerState* ps)
{
    if (ps->counted || privilegedUid(ps->uid))
        return true;
    User& user = users_[ps->uid];
    if (limits_.userConnections && user.connections >= limits_.userConnections) {
        if (refusals_.say(ps->uid, Refusal::connection))
            TRACE_WARNING("Client pid %u uid %u refused: its user has %zu connections, the most one user may have",
                          ps->pid, ps->uid, user.connections);
        forgetIfUnused(ps->uid);
        return false;
    }
    user.connections++;
    ps->counted = true;
    return true;
}

void Router::leave(PeerState* ps)
{
    if (!ps->counted)
        return;
    ps->counted = false;
    auto it = users_.find(ps->uid);
    if (it == users_.end())
        return;
    if (--it->second.connections == 0)
        releaseShares(ps->uid);
    forgetIfUnused(ps->uid);
}

void Router::forgetIfUnused(uint32_t uid)
{
    auto it = users_.find(uid);
    if (it != users_.end() && it->second.unused())
        users_.erase(it);
}

}  // namespace sysbus
