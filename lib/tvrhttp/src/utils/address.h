// The address a client is known by wherever a limit is kept per client:
// an IPv4 address, the /64 of an IPv6 one (one host may use all of it),
// and one key for every client of a local socket.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace tvrhttp {

struct ClientAddress {
    enum Kind : unsigned char { unknown, ipv4, ipv6, local };
    Kind kind = unknown;
    unsigned char bytes[8] = {};  // IPv4: the first 4; IPv6: the /64

    bool operator==(const ClientAddress& o) const { return kind == o.kind && memcmp(bytes, o.bytes, 8) == 0; }
    // "192.0.2.1", "2001:db8:1:2::/64", "local", or "" for a socket that
    // names no peer.
    std::string text() const;
};

// The address of the peer of a connected socket; unknown when the socket
// does not say.
ClientAddress clientAddressOf(int fd);

struct ClientAddressHash {
    size_t operator()(const ClientAddress& a) const
    {
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(&a), sizeof a));
    }
};

}  // namespace tvrhttp
