// The router's command line, in the hosts' conventions.
#pragma once

#include <cstdint>

#include <tvrtrace/tvrtrace.h>

namespace sysbus {

struct Options {
    uint32_t traceLevel = 0;
    tvr_trace_type traceOutput = TRACE_TYPE_SYSLOG;
    bool foreground = false;
};

// 0: go on; -1: the help text was printed (asked for, or a bad option).
int parseOptions(int argc, char** argv, Options& opts);

}  // namespace sysbus
