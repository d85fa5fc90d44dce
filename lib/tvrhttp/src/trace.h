// The library's trace zones and its trace calls. A line is built only when
// some zone would write it: most of the library's lines are at info level,
// on the hot path of every message, and nobody reads them in production.
#pragma once

#include <tvrtrace/tvrtrace.h>

namespace tvrhttp::zone {
inline constexpr const char* http = "http";
inline constexpr const char* message = "http-message";
inline constexpr const char* header = "http-header";
inline constexpr const char* uri = "http-uri";
inline constexpr const char* body = "http-body";
inline constexpr const char* request = "http-request";
inline constexpr const char* reply = "http-reply";
inline constexpr const char* cookie = "http-cookie";
inline constexpr const char* utils = "http-utils";
inline constexpr const char* auth = "http-auth";
inline constexpr const char* wsproxy = "wsproxy";
inline constexpr const char* server = "http-server";
inline constexpr const char* client = "http-client";
inline constexpr const char* proxy = "http-proxy";
inline constexpr const char* multipart = "http-multipart";
}  // namespace tvrhttp::zone

namespace tvrhttp::trace {
// The trace library's highest threshold, read in place: a load, not a call,
// before each of the dozen lines a message may trace.
inline int maxLevel()
{
    static const int* const at = tvrTraceMaxLevelAt();
    return *at;
}
}  // namespace tvrhttp::trace

#define HTTP_TRACE_IF_(level, line)                                                        \
    do {                                                                                   \
        if ((level) <= tvrhttp::trace::maxLevel())                                         \
            line;                                                                          \
    } while (0)

#define HT_ERROR(zone, fmt, ...)                                                           \
    HTTP_TRACE_IF_(TRACE_LEVEL_ERROR, TRACEZ_ERROR(zone, fmt, ##__VA_ARGS__))
#define HT_WARNING(zone, fmt, ...)                                                         \
    HTTP_TRACE_IF_(TRACE_LEVEL_WARNING, TRACEZ_WARNING(zone, fmt, ##__VA_ARGS__))
#define HT_NOTICE(zone, fmt, ...)                                                          \
    HTTP_TRACE_IF_(TRACE_LEVEL_NOTICE, TRACEZ_NOTICE(zone, fmt, ##__VA_ARGS__))
#define HT_INFO(zone, fmt, ...)                                                            \
    HTTP_TRACE_IF_(TRACE_LEVEL_INFO, TRACEZ_INFO(zone, fmt, ##__VA_ARGS__))
// The unnamed zone.
#define HT_INFO_NOZONE(fmt, ...) HTTP_TRACE_IF_(TRACE_LEVEL_INFO, TRACE_INFO(fmt, ##__VA_ARGS__))
#define HT_ERROR_NOZONE(fmt, ...) HTTP_TRACE_IF_(TRACE_LEVEL_ERROR, TRACE_ERROR(fmt, ##__VA_ARGS__))
#define HT_FATAL_NOZONE(fmt, ...)                                                          \
    HTTP_TRACE_IF_(TRACE_LEVEL_FATAL_ERROR, TRACE_FATAL(fmt, ##__VA_ARGS__))
