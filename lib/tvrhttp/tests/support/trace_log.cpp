#include "trace_log.h"

#include <tvrtrace/tvrtrace.h>

namespace {

const char* const zones[] = {"http",        "http-message", "http-header", "http-uri",
                             "http-body",   "http-request", "http-reply",  "http-cookie",
                             "http-utils",  "http-auth",    "wsproxy",
                             "http-server", "http-client",  "http-proxy",  "http-multipart"};

// "zone    - [i]text - (func@file:line)" without colours: the text sits
// between the level's bracket and the last " - (".
std::string textOf(const std::string& line)
{
    size_t start = line.find(']');
    size_t end = line.rfind(" - (");
    if (start == std::string::npos || end == std::string::npos || end < start)
        return line;
    return line.substr(start + 1, end - start - 1);
}

}  // namespace

TraceLog::TraceLog()
{
    for (const char* z : zones)
        tvrTraceAddZone(TRACE_LEVEL_INFO, z);
    tvrTraceSetLevel(TRACE_LEVEL_INFO);
    tvrTraceOpen("tvrhttp_test", TRACE_TYPE_FILE);
    tvrTraceSetCaptureHandler(
        [](int level, const char* zone, const char* line, void* self) {
            static_cast<TraceLog*>(self)->lines.push_back({level, zone, textOf(line)});
        },
        this);
}

TraceLog::~TraceLog()
{
    tvrTraceSetCaptureHandler(nullptr, nullptr);
    for (const char* z : zones)
        tvrTraceAddZone(0, z);
    tvrTraceSetLevel(0);
    tvrTraceClose();
}

size_t TraceLog::count(const std::string& part, const char* zone) const
{
    size_t n = 0;
    for (const auto& l : lines)
        if ((!zone || l.zone == zone) && l.text.find(part) != std::string::npos)
            ++n;
    return n;
}

bool TraceLog::hasExactly(int level, const char* zone, const std::string& text) const
{
    for (const auto& l : lines)
        if (l.level == level && l.zone == zone && l.text == text)
            return true;
    return false;
}

bool TraceLog::mentions(const std::string& secret) const
{
    for (const auto& l : lines)
        if (l.text.find(secret) != std::string::npos)
            return true;
    return false;
}
