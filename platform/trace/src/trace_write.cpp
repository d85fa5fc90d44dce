/*
 * Formats printf-style trace lines, writes them through writeLine and then passes each one to an
 * optional capture handler. tvrTrace uses the unnamed zone "" and tvrTraceZ a named one; both go
 * through traceV. traceV returns 1 when the line is written and 0 when the line is filtered out.
 * It returns -1 on a null argument, a format error, an exception or a failed write.
 */
#include "trace_state.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace tvrtrace {
namespace {

// errno as the caller left it, for %m and for the caller afterwards.
struct ErrnoKeeper {
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

int traceV(int level, const char* zone, const char* format, va_list args)
{
    ErrnoKeeper keep;
    if (!zone || !format)
        return -1;
    if (!admits(level, zone))
        return 0;
    try {
        char small[512];
        va_list copy;
        va_copy(copy, args);
        // %m reads errno, and the filter check may have changed errno since the caller set it.
        errno = keep.saved;
        int n = vsnprintf(small, sizeof small, format, copy);
        va_end(copy);
        if (n < 0)
            return -1;
        std::string line;
        // n excludes the terminator, so a 511-character line fits the buffer. A 512-character line
        // is formatted a second time into a string of exact size, from args, which the first pass
        // left untouched.
        if (static_cast<size_t>(n) < sizeof small) {
            line.assign(small, static_cast<size_t>(n));
        } else {
            line.resize(static_cast<size_t>(n));
            errno = keep.saved;
            // resize() keeps room for the terminator past size().
            vsnprintf(line.data(), line.size() + 1, format, args);
        }
        bool ok = writeLine(level, line);
        State& s = state();
        // The handler receives the line even when writeLine failed; the result is still -1 in that
        // case.
        if (s.capture)
            s.capture(level, zone, line.c_str(), s.capture_data);
        return ok ? 1 : -1;
    } catch (...) {
        return -1;
    }
}

}  // namespace
}  // namespace tvrtrace

using namespace tvrtrace;

extern "C" {

TVRTRACE_API int tvrTrace(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = traceV(level, "", format, args);
    va_end(args);
    return rc;
}

TVRTRACE_API int tvrTraceZ(int level, const char* zone, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = traceV(level, zone, format, args);
    va_end(args);
    return rc;
}

TVRTRACE_API void tvrTraceSetCaptureHandler(tvr_trace_capture_handler_t handler, void* userdata)
{
    state().capture = handler;
    state().capture_data = userdata;
}

}  // extern "C"
