#include "raw_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>

namespace sysbus_test {

static int listenAt(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    ::unlink(path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || ::listen(fd, 1) < 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

std::string captureFrame(dmbus_t* ctx, llist_t* loop, request_t* req, const std::string& dir)
{
    std::string path = dir + "/capture-" + std::to_string(::getpid());
    int lfd = listenAt(path);
    if (lfd < 0)
        return {};
    std::string frame;
    peer_info_t* peer = connection_connectToIPC(dmbus_connection(ctx), path.c_str());
    if (peer && dmbus_sendRequest(ctx, peer, req)) {
        if (connection_waitForEvents_r(loop, -1, nullptr, nullptr) >= 0)
            connection_handleEvents_r(loop, nullptr, nullptr);
        int fd = ::accept(lfd, nullptr, nullptr);
        std::string in;
        char chunk[4096];
        while (fd >= 0) {
            dmbus_message_t* msg = nullptr;
            long used = dmbus_message_parse(in.data(), in.size(), &msg);
            if (used > 0) {
                frame.assign(in, 0, size_t(used));
                dmbus_message_destroy(msg);
                break;
            }
            pollfd p{fd, POLLIN, 0};
            ssize_t n = ::poll(&p, 1, 5000) > 0 ? ::read(fd, chunk, sizeof chunk) : -1;
            if (used < 0 || n <= 0)
                break;
            in.append(chunk, size_t(n));
        }
        if (fd >= 0)
            ::close(fd);
    }
    if (peer)
        peer_destroy(peer);
    ::close(lfd);
    ::unlink(path.c_str());
    return frame;
}

std::string withIdentity(const std::string& frame, uint32_t uid, uint32_t pid)
{
    dmbus_message_t* msg = nullptr;
    if (dmbus_message_parse(frame.data(), frame.size(), &msg) <= 0)
        return {};
    dmbus_message_setIdentity(msg, uid, pid);
    size_t len = 0;
    const void* data = dmbus_message_frame(msg, &len);
    std::string out(static_cast<const char*>(data), len);
    dmbus_message_destroy(msg);
    return out;
}

RawBus::~RawBus()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool RawBus::connect(const std::string& path)
{
    if (fd_ >= 0)
        ::close(fd_);
    buf_.clear();
    closed_ = false;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
}

bool RawBus::send(const std::string& frame)
{
    size_t off = 0;
    while (off < frame.size()) {
        ssize_t n = ::write(fd_, frame.data() + off, frame.size() - off);
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

dmbus_message_t* RawBus::next(int timeoutMs)
{
    char chunk[4096];
    for (;;) {
        dmbus_message_t* msg = nullptr;
        long used = dmbus_message_parse(buf_.data(), buf_.size(), &msg);
        if (used < 0)
            return nullptr;
        if (used > 0) {
            buf_.erase(0, size_t(used));
            return msg;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return nullptr;
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) {
            closed_ = true;
            return nullptr;
        }
        buf_.append(chunk, size_t(n));
    }
}

}  // namespace sysbus_test
