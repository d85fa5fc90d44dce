// The bare relay: what any routed bus must at least do. Frames are
// [u32 length of the rest][u32 tag][payload]; the relay puts the client's
// number in the tag on the way up and routes the answer back by it, with
// plain read and write.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sysbus_bench.h"

namespace sysbus_bench {

namespace {

sockaddr_un address(const std::string& path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The zeroed struct and a copy of at most size-1 bytes keep the path null-terminated.
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    return sa;
}

int listenOn(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = address(path);
    // Removing any socket file left from an earlier run lets bind succeed instead of failing on an
    // address in use.
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(fd, 128) < 0)
        return -1;
    return fd;
}

int connectTo(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = address(path);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
        return -1;
    return fd;
}

bool writeAll(int fd, const char* data, size_t len)
{
    // Loops over partial writes; a write that returns 0 or an error gives false.
    while (len) {
        ssize_t n = write(fd, data, len);
        if (n <= 0)
            return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

// memcpy reads and writes in native byte order, with no alignment needed at p.
uint32_t get32(const char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void put32(char* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

// Calls frame(data, len) for each whole frame in buf and drops it.
template <class F>
void frames(std::string& buf, F&& frame)
{
    size_t off = 0;
    // Eight bytes, the length and the tag, must be buffered before a frame's size is known; a
    // stored length of 12 means a 16-byte frame with an 8-byte payload. A partial tail stays in
    // buf for the next read.
    while (buf.size() - off >= 8) {
        size_t len = 4 + get32(buf.data() + off);
        if (buf.size() - off < len)
            break;
        frame(&buf[off], len);
        off += len;
    }
    buf.erase(0, off);
}

bool readInto(int fd, std::string& buf)
{
    char chunk[65536];
    // One read of at most 64 KiB; end of stream or an error returns false, and the caller then
    // closes the descriptor.
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0)
        return false;
    buf.append(chunk, size_t(n));
    return true;
}

}  // namespace

int relayEcho(const std::string& path, size_t replySize)
{
    int lfd = listenOn(path);
    if (lfd < 0)
        return 1;
    std::printf("READY\n");
    std::fflush(stdout);
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    std::map<int, std::string> bufs;
    std::string reply(replySize, 'r');
    // The length field is replySize - 4, so the whole reply is one frame of replySize bytes.
    put32(reply.data(), uint32_t(replySize - 4));
    while (poll(fds.data(), fds.size(), -1) >= 0) {
        if (fds[0].revents & POLLIN)
            fds.push_back({accept(lfd, nullptr, nullptr), POLLIN, 0});
        for (size_t i = 1; i < fds.size(); i++) {
            if (!fds[i].revents)
                continue;
            std::string& buf = bufs[fds[i].fd];
            if (!readInto(fds[i].fd, buf)) {
                close(fds[i].fd);
                // Erasing and stepping i back makes the loop's i++ land on the entry that shifted
                // into this slot.
                fds.erase(fds.begin() + long(i--));
                continue;
            }
            frames(buf, [&](char* f, size_t) {
                // The request's tag is copied into the reply, so the relay can route the reply
                // back to the right client.
                std::memcpy(&reply[4], f + 4, 4);
                writeAll(fds[i].fd, reply.data(), reply.size());
            });
        }
    }
    return 0;
}

int relay(const std::string& listenPath, const std::string& upstream)
{
    int up = connectTo(upstream);
    int lfd = listenOn(listenPath);
    if (up < 0 || lfd < 0)
        return 1;
    std::printf("READY\n");
    std::fflush(stdout);
    // Slot 0 is the listener, slot 1 the upstream connection, and slots from 2 on are clients; if
    // upstream closes, the relay exits with 1.
    std::vector<pollfd> fds{{lfd, POLLIN, 0}, {up, POLLIN, 0}};
    std::map<int, std::string> bufs;
    std::string upBuf;
    while (poll(fds.data(), fds.size(), -1) >= 0) {
        if (fds[0].revents & POLLIN)
            fds.push_back({accept(lfd, nullptr, nullptr), POLLIN, 0});
        if (fds[1].revents) {
            if (!readInto(up, upBuf))
                return 1;
            // Frames from upstream carry the client's socket number as their tag and are written,
            // unchanged, to that socket.
            frames(upBuf, [&](char* f, size_t len) { writeAll(int(get32(f + 4)), f, len); });
        }
        for (size_t i = 2; i < fds.size(); i++) {
            if (!fds[i].revents)
                continue;
            int fd = fds[i].fd;
            std::string& buf = bufs[fd];
            if (!readInto(fd, buf)) {
                close(fd);
                // Dropping the buffer means a later client that gets the same descriptor number
                // starts with no stale bytes.
                bufs.erase(fd);
                fds.erase(fds.begin() + long(i--));
                continue;
            }
            frames(buf, [&](char* f, size_t len) {
                // The client's own tag is overwritten with its socket number, which the echo
                // server copies back for routing.
                put32(f + 4, uint32_t(fd));
                writeAll(up, f, len);
            });
        }
    }
    return 0;
}

uint64_t relayClient(const std::string& path, size_t reqSize, size_t replySize,
                     const std::function<double()>& ready)
{
    int fd = connectTo(path);
    if (fd < 0)
        return 0;
    std::string req(reqSize, 'q');
    // One request is in flight at a time; each round trip waits for exactly replySize bytes, and
    // their content is not checked.
    put32(req.data(), uint32_t(reqSize - 4));
    std::string in(replySize, '\0');
    double deadline = ready();
    uint64_t count = 0;
    while (now() < deadline) {
        if (!writeAll(fd, req.data(), req.size()))
            break;
        size_t got = 0;
        while (got < replySize) {
            ssize_t n = read(fd, &in[got], replySize - got);
            if (n <= 0)
                return count;
            got += size_t(n);
        }
        count++;
    }
    close(fd);
    return count;
}

}  // namespace sysbus_bench
