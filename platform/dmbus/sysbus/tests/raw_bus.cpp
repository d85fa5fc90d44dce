/*
 * These helpers talk to the router at the socket level. captureFrame runs the client framework
 * against a listener of its own to get the exact bytes it writes. withIdentity, withId and
 * requestHead then alter or forge frames, which RawBus or sendAll push to the router, and RawBus
 * reads the replies back as parsed messages. Child, UserChild and Commands fork helpers, run them
 * as another uid, pass them words over a pipe and read their lines, killing and reaping them when
 * the test ends.
 */
#include "raw_bus.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>

namespace sysbus_test {

static int listenAt(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The zeroed sockaddr keeps the last byte of sun_path a terminator. The unlink removes a
    // socket left at the path, so that bind can succeed.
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
    // The framework connects to this test listener instead of the router, so what it writes for
    // req can be read raw. One pass of its loop then flushes the request before the accept.
    peer_info_t* peer = connection_connectToIPC(dmbus_connection(ctx), path.c_str());
    if (peer && dmbus_sendRequest(ctx, peer, req)) {
        if (connection_waitForEvents_r(loop, -1, nullptr, nullptr) >= 0)
            connection_handleEvents_r(loop, nullptr, nullptr);
        int fd = ::accept(lfd, nullptr, nullptr);
        std::string in;
        char chunk[4096];
        while (fd >= 0) {
            dmbus_message_t* msg = nullptr;
            // Parse returns the size of a whole frame, 0 while more bytes are needed, and below 0
            // on a bad frame. Only the frame's own bytes are kept.
            long used = dmbus_message_parse(in.data(), in.size(), &msg);
            if (used > 0) {
                frame.assign(in, 0, size_t(used));
                dmbus_message_destroy(msg);
                break;
            }
            // A frame larger than the socket takes is sent over several
            // passes of the client's loop.
            if (connection_waitForEvents_r(loop, -1, nullptr, nullptr) >= 0)
                connection_handleEvents_r(loop, nullptr, nullptr);
            pollfd p{fd, POLLIN, 0};
            // Five seconds with nothing to read, the stream's end, or a bad frame so far ends the
            // capture with the frame still empty.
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

std::string requestHead(uint32_t body)
{
    std::string h;
    // The length field counts the bytes after its own four, so the whole frame is the header plus
    // body. It is written most significant byte first.
    uint32_t rest = DMBUS_WIRE_HEADER_SIZE - 4 + body;
    for (int s = 24; s >= 0; s -= 8)
        h += char(rest >> s);
    h += std::string{char(DMBUS_WIRE_VERSION), char(dmbus_msg_request), 0, 0};
    h += std::string(12, '\0');  // id, uid, pid
    return h;
}

std::string withId(const std::string& frame, uint32_t n)
{
    std::string f = frame;
    // The id goes most significant byte first into bytes 8 to 11, after length, version, type and
    // two zero bytes. For example, n = 5 writes 80 00 00 05.
    uint32_t id = 0x80000000u | n;
    for (int k = 0; k < 4; k++)
        f[8 + size_t(k)] = char(id >> (24 - 8 * k));
    return f;
}

int connectTo(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        // MSG_NOSIGNAL makes a send to a closed peer return false instead of raising SIGPIPE.
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += size_t(n);
    }
    return true;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Searching again from one past each match counts overlapping ones, so "aa" is found twice in
    // "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

bool stopped(pid_t pid)
{
    // This polls every 10 ms for up to a minute. The state letter sits two places after the last
    // ')', which is searched from the end because the command name may itself hold one.
    for (int i = 0; i < 6000; i++) {
        std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T')
            return true;
        ::usleep(10000);
    }
    return false;
}

Commands::Commands()
{
    if (::pipe2(fds, O_CLOEXEC) < 0)
        fds[0] = fds[1] = -1;
}

Commands::~Commands()
{
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

void Commands::say(const std::string& word)
{
    std::string line = word + "\n";
    (void) !::write(fds[1], line.data(), line.size());
}

std::string Commands::next()
{
    std::string word;
    char c;
    // This reads one byte at a time, so a read never takes part of a later word. When the parent
    // closes its end, the word ends early.
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        word += c;
    return word;
}

void sayLine(int out, const std::string& text)
{
    std::string line = text + "\n";
    (void) !::write(out, line.data(), line.size());
}

Child::~Child()
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

bool Child::ended(int* status, int timeoutMs)
{
    // A reaped child's pid becomes -1, so the destructor neither kills nor waits again. A waitpid
    // error returns false at once.
    for (int waited = 0; pid > 0; waited += 10) {
        pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid) {
            pid = -1;
            return true;
        }
        if (r < 0 || waited >= timeoutMs)
            return false;
        ::usleep(10000);
    }
    return false;
}

UserChild::~UserChild()
{
    if (lines >= 0)
        ::close(lines);
}

bool UserChild::start(const std::function<int(int out)>& body)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0)
        return false;
    pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Groups are dropped and the gid is set while still privileged, because after setuid they
        // could no longer change. Exit status 126 marks a child that could not become uid.
        if (::setgroups(0, nullptr) < 0 || ::setgid(uid) < 0 || ::setuid(uid) < 0)
            ::_exit(126);
        ::_exit(body(fds[1]));
    }
    ::close(fds[1]);
    // The parent keeps only the read end, so readLine sees the end of the stream once the child's
    // write end is closed.
    lines = fds[0];
    return true;
}

std::string UserChild::readLine(int timeoutMs)
{
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        pollfd p{lines, POLLIN, 0};
        // Each wait may take up to timeoutMs, so bytes arriving slowly can take longer in all. A
        // last line without a newline is never returned.
        if (lines < 0 || ::poll(&p, 1, timeoutMs) <= 0)
            return {};
        char chunk[256];
        ssize_t n = ::read(lines, chunk, sizeof chunk);
        if (n <= 0)
            return {};
        buf_.append(chunk, size_t(n));
    }
}

RawBus::~RawBus()
{
    close();
}

void RawBus::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool RawBus::connect(const std::string& path)
{
    if (fd_ >= 0)
        ::close(fd_);
    // Bytes left from a previous connection are dropped, so that next does not parse them as this
    // one's.
    buf_.clear();
    closed_ = false;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    // A router that stops reading for good fails the send a minute later
    // instead of leaving the test blocked until the test run's time-out.
    timeval tv{60, 0};
    if (fd_ >= 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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
        // A bad frame stays in the buffer, so every later call returns NULL as well.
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
