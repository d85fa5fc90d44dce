// Who a TCP peer on a loopback address is: a local user like one at the
// local socket, found as the owner of its end of the connection.
#pragma once

#include <cstdint>

#include <dmbus/sl/protocol.h>

namespace dmbus::bus {

// What every loopback peer whose owner cannot be found is charged to
// together: the address 127.0.0.0, which no peer is charged as otherwise.
constexpr peer_principal_t kUnknownLoopback = {peer_principal_ipv4, 0, 0x7F000000u};

enum class Loopback {
    remote,  // the far address is not a loopback one
    owned,   // *uid: the owner of the far socket
    unknown  // a loopback peer whose owner was not found
};

// The far end of the accepted TCP connection on fd: for a loopback address
// (127/8, ::1, an IPv4-mapped 127/8) the uid that owns the socket there,
// asked of the kernel's socket diagnostics for exactly that connection. A
// socket gone (or only waiting to close) has no owner to name.
Loopback loopbackOwner(int fd, uint32_t* uid);

}  // namespace dmbus::bus
