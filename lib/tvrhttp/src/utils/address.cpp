// Client addresses for the limits kept per client.
#include "utils/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tvrhttp {

ClientAddress clientAddressOf(int fd)
{
    ClientAddress a;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // A negative fd or a failing getpeername leaves kind unknown, for which text() gives "".
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return a;
    if (sa.ss_family == AF_INET) {
        a.kind = ClientAddress::ipv4;
        memcpy(a.bytes, &reinterpret_cast<sockaddr_in*>(&sa)->sin_addr, 4);
    } else if (sa.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(&sa)->sin6_addr;
        // An IPv4-mapped peer on a dual-stack socket is keyed by its last 4 bytes, so it shares
        // limits with the same client over plain IPv4.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            a.kind = ClientAddress::ipv4;
            memcpy(a.bytes, &v6.s6_addr[12], 4);
        } else {
            a.kind = ClientAddress::ipv6;
            memcpy(a.bytes, v6.s6_addr, 8);
        }
    } else {
        // Any other family, such as a local socket, shares this one key.
        a.kind = ClientAddress::local;
    }
    return a;
}

std::string ClientAddress::text() const
{
    char out[INET6_ADDRSTRLEN + 4] = "";
    switch (kind) {
    case ipv4: inet_ntop(AF_INET, bytes, out, sizeof out); break;
    case ipv6: {
        // The 8 kept bytes are padded with zeros, so inet_ntop prints only the prefix, e.g.
        // 2001:db8:1:2::, and "/64" fits in the 4 bytes out has spare.
        unsigned char full[16] = {};
        memcpy(full, bytes, 8);
        inet_ntop(AF_INET6, full, out, INET6_ADDRSTRLEN);
        strcat(out, "/64");
        break;
    }
    case local: return "local";
    case unknown: break;
    }
    return out;
}

}  // namespace tvrhttp
