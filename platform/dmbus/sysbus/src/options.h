// The router's command line, in the hosts' conventions.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tvrtrace/tvrtrace.h>

namespace sysbus {

struct Options {
    uint32_t traceLevel = 0;
    tvr_trace_type traceOutput = TRACE_TYPE_SYSLOG;
    bool foreground = false;
    // What the peers may hold together, and how long a started frame may
    // take (0: no limit).
    size_t bufferBudget = size_t(64) << 20;
    uint32_t frameTimeoutMs = 5000;
    // How long a client's answers may wait past its cap without it taking
    // any (0: no limit).
    uint32_t stallTimeoutMs = 10000;
    // Connections one user may have (0: no limit), and what may wait for
    // one client before it is closed (0: no limit).
    size_t userConnections = 256;
    size_t clientCap = size_t(24) << 20;
    // Subscriptions one user may have open (0: no limit).
    size_t userSubscriptions = 512;
    // Listen even where other users could replace the socket.
    bool anyDirectory = false;
};

// 0: go on; -1: the help text was printed (asked for, or a bad option).
int parseOptions(int argc, char** argv, Options& opts);

}  // namespace sysbus
