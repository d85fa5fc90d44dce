// Whether the server's transfer meter works here: it reads the byte counts
// of the socket's TCP_INFO, which qemu-user cuts to its first int, so that
// under that emulator nothing is metered (as on a socket that is not TCP).
// Asked of a loopback connection the way the server asks it.
#include "loop.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

std::string noTransferMeter()
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    tcp_info info{};
    socklen_t got = sizeof info;
    std::string why;
    if (listener < 0 || client < 0 || bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        why = std::string("no loopback connection to ask TCP_INFO of: ") + std::strerror(errno);
    else if (getsockopt(client, IPPROTO_TCP, TCP_INFO, &info, &got) != 0)
        why = std::string("getsockopt(TCP_INFO) fails: ") + std::strerror(errno);
    else if (got < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        why = "getsockopt(TCP_INFO) gives " + std::to_string(got) + " of its " + std::to_string(sizeof info) +
              " bytes, without the byte counts the server meters transfers by";
    if (client >= 0)
        close(client);
    if (listener >= 0)
        close(listener);
    return why;
}
