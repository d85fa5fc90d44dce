// The scripted HTTP target (target.py) in a child process: it records the
// exact bytes of each request it receives.
#pragma once

#include "loop.h"

#include <memory>
#include <string>
#include <vector>

class Target {
public:
    // mode: "tcp" (port of the system's choice) or "unix:PATH".
    explicit Target(Loop& loop, const std::string& mode = "tcp");
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    bool ready() const { return !port.empty(); }
    // The requests received so far, in arrival order.
    std::vector<std::string> requests() const;
    // Connections of /silent requests that the other side closed.
    size_t silentClosed() const;

    std::string port;  // empty for a socket target
    std::string dir;   // where the requests are recorded

private:
    std::unique_ptr<Child> child_;
};

// The first n bytes of the target's body pattern.
std::string targetPattern(size_t n);
