// The owner of a loopback TCP peer's socket, asked of the kernel (sock_diag)
// for exactly the connection's two ends: every local user reaches the host
// from the same few addresses, so the address names nobody.
#include "loopback_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace dmbus::bus {

namespace {

// The kernel answers while it takes the request; the wait only bounds
// what the loop can lose should it not.
constexpr int kAnswerMs = 100;

// The connection as the far socket sees it: its own address and port
// first. An IPv4-mapped pair is asked as IPv4, where the kernel finds the
// far socket whichever family it was made in.
struct Ends {
    int family = AF_UNSPEC;
    size_t size = 0;  // of an address
    uint8_t far[16] = {};
    uint8_t near[16] = {};
    uint16_t farPort = 0;  // network order
    uint16_t nearPort = 0;
    bool loopback = false;
};

bool endsOf(int fd, Ends* e)
{
    sockaddr_storage far{}, near{};
    socklen_t farLen = sizeof far, nearLen = sizeof near;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &farLen) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &nearLen) != 0 || far.ss_family != near.ss_family)
        return false;
    if (far.ss_family == AF_INET) {
        const auto* f = reinterpret_cast<const sockaddr_in*>(&far);
        const auto* n = reinterpret_cast<const sockaddr_in*>(&near);
        e->family = AF_INET;
        e->size = 4;
        std::memcpy(e->far, &f->sin_addr, 4);
        std::memcpy(e->near, &n->sin_addr, 4);
        e->farPort = f->sin_port;
        e->nearPort = n->sin_port;
        e->loopback = e->far[0] == 127;
        return true;
    }
    if (far.ss_family != AF_INET6)
        return false;
    const auto* f = reinterpret_cast<const sockaddr_in6*>(&far);
    const auto* n = reinterpret_cast<const sockaddr_in6*>(&near);
    e->farPort = f->sin6_port;
    e->nearPort = n->sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&f->sin6_addr) && IN6_IS_ADDR_V4MAPPED(&n->sin6_addr)) {
        e->family = AF_INET;
        e->size = 4;
        std::memcpy(e->far, f->sin6_addr.s6_addr + 12, 4);
        std::memcpy(e->near, n->sin6_addr.s6_addr + 12, 4);
        e->loopback = e->far[0] == 127;
    } else {
        e->family = AF_INET6;
        e->size = 16;
        std::memcpy(e->far, f->sin6_addr.s6_addr, 16);
        std::memcpy(e->near, n->sin6_addr.s6_addr, 16);
        e->loopback = IN6_IS_ADDR_LOOPBACK(&f->sin6_addr);
    }
    return true;
}

// Closes the diagnostics socket however the lookup ends.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The uid owning the far socket of `e`, or false.
bool askOwner(const Ends& e, uint32_t* uid)
{
    Descriptor nl{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (nl.fd < 0)
        return false;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 body;
    } req{};
    req.head.nlmsg_len = sizeof req;
    req.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.head.nlmsg_flags = NLM_F_REQUEST;
    req.head.nlmsg_seq = 1;
    req.body.sdiag_family = uint8_t(e.family);
    req.body.sdiag_protocol = IPPROTO_TCP;
    req.body.idiag_states = ~0u;
    req.body.id.idiag_sport = e.farPort;
    req.body.id.idiag_dport = e.nearPort;
    std::memcpy(req.body.id.idiag_src, e.far, e.size);
    std::memcpy(req.body.id.idiag_dst, e.near, e.size);
    req.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        ssize_t(sizeof req))
        return false;
    pollfd p{nl.fd, POLLIN, 0};
    if (::poll(&p, 1, kAnswerMs) != 1)
        return false;
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(nl.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0)
        return false;
    size_t left = size_t(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_seq != 1 ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return false;  // an error: no such socket
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The connection itself, never a listener on the far port (what the
        // kernel falls back to), nor a socket left only to close: those
        // have no inode, and one waiting out its time names uid 0.
        if (m->id.idiag_sport != e.farPort || m->id.idiag_dport != e.nearPort || m->idiag_state == TCP_LISTEN ||
            m->idiag_inode == 0)
            return false;
        *uid = m->idiag_uid;
        return true;
    }
    return false;
}

}  // namespace

Loopback loopbackOwner(int fd, uint32_t* uid)
{
    Ends e;
    // A peer whose ends cannot be read any more is gone: nobody to name.
    if (fd < 0 || !endsOf(fd, &e))
        return Loopback::unknown;
    if (!e.loopback)
        return Loopback::remote;
    return askOwner(e, uid) ? Loopback::owned : Loopback::unknown;
}

}  // namespace dmbus::bus
