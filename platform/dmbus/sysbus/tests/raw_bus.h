// Bus frames by hand, for tests that look below the client framework:
// count done messages, or send a frame whose header lies.
#pragma once

#include <cstdint>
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

// A blocking socket to the router that reads whole messages.
class RawBus {
public:
    ~RawBus();
    bool connect(const std::string& path);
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
