// Whether this kernel names the owner of a loopback peer: a connection of
// our own on 127.0.0.1, asked for as a host asks. Some kernels are built
// without socket diagnostics, and an emulator may not pass them on; tests
// of loopback peers as users skip there and say why.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_owner.h"

inline bool loopbackOwnersAreFound()
{
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bool found = false;
    if (lfd >= 0 && ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(lfd, 1) == 0 &&
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (cfd >= 0 && ::connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            int afd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            uint32_t uid = ~0u;
            found = afd >= 0 && dmbus::bus::loopbackOwner(afd, &uid) == dmbus::bus::Loopback::owned &&
                    uid == ::geteuid();
            if (afd >= 0)
                ::close(afd);
        }
        if (cfd >= 0)
            ::close(cfd);
    }
    if (lfd >= 0)
        ::close(lfd);
    return found;
}

// The reason a test of loopback peers gives when it skips.
constexpr const char* kNoLoopbackOwners =
    "this kernel names no owner of a loopback peer (no socket diagnostics, NETLINK_SOCK_DIAG: a kernel built "
    "without them, or an emulator that does not pass them on)";
