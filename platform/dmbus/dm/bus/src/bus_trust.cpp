// Who is at the other end of a connection the context made. Such a peer
// stamps the requests it relays with their callers' uids, and the context
// believes the stamps: the peer is taken for the system bus. Over a local
// socket the kernel says which user listens there, and only root, the user
// the system bus is configured to run as, and the context's own user (who
// could take the context's process over anyway) are believed; anybody else
// who bound the path (a directory others can write) is refused before a
// byte goes to it. Over TCP nothing can be told: the address is the
// operator's choice.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>
#include <tvrtrace/tvrtrace.h>

#include "bus_internal.h"

namespace dmbus::bus {

namespace {

// $DMBUS_SYSTEM_USER as a uid: a number or a user name; false when unset
// or unknown.
bool configuredUser(uid_t* uid)
{
    const char* text = std::getenv(DMBUS_ENV_SYSTEM_USER);
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(text, &end, 10);
    if (errno == 0 && end && !*end && text[0] != '-' && n <= 0xFFFFFFFEul) {
        *uid = uid_t(n);
        return true;
    }
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    if (getpwnam_r(text, &pw, buf, sizeof buf, &found) != 0 || !found)
        return false;
    *uid = found->pw_uid;
    return true;
}

std::string pathOf(peer_info_t* peer)
{
    sockaddr_un sa{};
    socklen_t len = sizeof sa;
    if (getpeername(peer_getFd(peer), reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sun_family != AF_UNIX ||
        len <= offsetof(sockaddr_un, sun_path))
        return "its socket";
    return std::string(sa.sun_path, strnlen(sa.sun_path, len - offsetof(sockaddr_un, sun_path)));
}

}  // namespace

bool trustedPeer(peer_info_t* peer)
{
    pid_t pid = 0;
    uid_t uid = 0;
    if (!peer_getCredentials(peer, &pid, &uid, nullptr))
        return true;  // TCP
    uid_t configured = 0;
    if (uid == 0 || uid == geteuid() || (configuredUser(&configured) && uid == configured))
        return true;
    TRACE_ERROR("The system bus at %s is refused: its process (pid %d) runs as uid %u, not as root, as the bus's "
                "user or as ours",
                pathOf(peer).c_str(), int(pid), unsigned(uid));
    dmbus_error = dmbus_error_access_denied;
    return false;
}

}  // namespace dmbus::bus

bool dmbus_trustPeer(dmbus_t* dmbus, peer_info_t* peer)
{
    if (!dmbus || !peer) {
        dmbus_error = dmbus_error_invalid_parameter;
        return false;
    }
    return dmbus::bus::guard(false, [&] {
        if (!peer_isClient(peer) || dmbus::bus::busPeer(peer, false))
            return true;  // not ours to judge, or judged when it was taken on
        if (dmbus::bus::trustedPeer(peer))
            return true;
        peer_close(peer);
        return false;
    });
}
