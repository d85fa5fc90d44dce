/*
 * Decides whether a peer is trusted; on refusal it writes into why the peer's uid when its
 * credentials could be read, otherwise the bus error text.
 */
#include <dmbus_daemon/daemon_trust.h>

#include <cstdio>

#include <dmbus/sl/protocol.h>
#include <dmbus/utils/error.h>

bool daemon_trustPeer(dmbus_t* dmbus, peer_info_t* peer, char* why, size_t len)
{
    uid_t uid = 0;
    bool local = peer_getCredentials(peer, nullptr, &uid, nullptr);
    if (dmbus_trustPeer(dmbus, peer)) {
        return true;
    }
    if (local) {
        std::snprintf(why, len, "its process runs as uid %u, not as root or the bus's user (" DMBUS_ENV_SYSTEM_USER ")",
                      static_cast<unsigned>(uid));
    } else {
        std::snprintf(why, len, "%s", error_string(dmbus_error));
    }
    // On refusal the peer is destroyed here, so the caller must not use it after false.
    peer_destroy(peer);
    return false;
}
