// The library's trace zones and its trace calls. Most of its lines are at
// info level, on the hot path of every message, and nobody reads them in
// production: the trace macros build a line only when some zone would write it.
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

#define HT_ERROR(zone, fmt, ...) TRACEZ_ERROR(zone, fmt, ##__VA_ARGS__)
#define HT_WARNING(zone, fmt, ...) TRACEZ_WARNING(zone, fmt, ##__VA_ARGS__)
#define HT_NOTICE(zone, fmt, ...) TRACEZ_NOTICE(zone, fmt, ##__VA_ARGS__)
#define HT_INFO(zone, fmt, ...) TRACEZ_INFO(zone, fmt, ##__VA_ARGS__)
// The unnamed zone.
#define HT_INFO_NOZONE(fmt, ...) TRACE_INFO(fmt, ##__VA_ARGS__)
#define HT_ERROR_NOZONE(fmt, ...) TRACE_ERROR(fmt, ##__VA_ARGS__)
#define HT_FATAL_NOZONE(fmt, ...) TRACE_FATAL(fmt, ##__VA_ARGS__)
