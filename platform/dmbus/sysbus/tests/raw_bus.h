// Bus frames by hand, for tests that look below the client framework:
// count done messages, or send a frame whose header lies.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include <dmbus/dm/context.h>
#include <dmbus/dm/request.h>
#include <dmbus/dm/wire.h>

namespace sysbus_test {

// The frame the framework of ctx writes for req (sent through a throw-away
// socket in dir; loop is the caller's list that holds ctx's connection).
// "" on failure. req is sent and stays the caller's.
std::string captureFrame(dmbus_t* ctx, llist_t* loop, request_t* req, const std::string& dir);

// The same frame with another uid and pid in its header.
std::string withIdentity(const std::string& frame, uint32_t uid, uint32_t pid);
// The same frame under request id 0x80000000 | n.
std::string withId(const std::string& frame, uint32_t n);
// The head of a request frame that announces a body of `body` bytes: a
// frame that never ends when less follows.
std::string requestHead(uint32_t body);
// A blocking socket connected to path, or -1.
int connectTo(const std::string& path);
// All of bytes on fd; false when the peer is gone.
bool sendAll(int fd, const std::string& bytes);

// The whole file ("" when it cannot be read).
std::string fileText(const std::string& path);
// How often `what` is in text.
size_t countOf(const std::string& text, const std::string& what);
// Whether the process is stopped (SIGSTOP), waiting for it.
bool stopped(pid_t pid);

// A child process reaped (killed first) however the test ends.
struct Child {
    pid_t pid = -1;
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
    // Whether it ended, with its exit status in *status (waits at most
    // timeoutMs, polling).
    bool ended(int* status, int timeoutMs);
};
// Runs body in a child as `uid` (and as its group of the same number):
// nobody by default. body gets a descriptor to write lines to, which the
// parent reads with readLine.
struct UserChild : Child {
    explicit UserChild(uid_t as = 65534) : uid(as) {}
    uid_t uid;
    int lines = -1;
    ~UserChild();
    bool start(const std::function<int(int out)>& body);
    // The next line the child wrote; "" after timeoutMs or at its end.
    std::string readLine(int timeoutMs);

private:
    std::string buf_;
};

// A pipe a parent writes one-word commands on, for a child it forked.
struct Commands {
    int fds[2] = {-1, -1};
    Commands();
    ~Commands();
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;
    void say(const std::string& word);
    // The next word (in the child); "" when the parent is gone.
    std::string next();
};
// One line on a child's descriptor for lines (UserChild::start).
void sayLine(int out, const std::string& text);

// A blocking socket to the router that reads whole messages.
class RawBus {
public:
    RawBus() = default;
    RawBus(const RawBus&) = delete;
    RawBus& operator=(const RawBus&) = delete;
    ~RawBus();
    bool connect(const std::string& path);
    void close();
    bool send(const std::string& frame);
    // The next message (the caller destroys it); NULL after timeoutMs of
    // silence, at the end of the stream or on a bad frame.
    dmbus_message_t* next(int timeoutMs);
    // The far side closed the connection.
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
    std::string buf_;
};

}  // namespace sysbus_test
