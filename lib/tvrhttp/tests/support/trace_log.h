// Records the library's trace lines while it lives.
#pragma once

#include <tvrtrace/tvrtrace.h>

#include <string>
#include <vector>

struct TraceLine {
    int level;
    std::string zone;
    std::string text;  // the caller's text, without zone, level and location
};

class TraceLog {
public:
    TraceLog();
    ~TraceLog();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    // Lines whose text contains `part` (in `zone` when given).
    size_t count(const std::string& part, const char* zone = nullptr) const;
    bool has(const std::string& part, const char* zone = nullptr) const { return count(part, zone) > 0; }
    // A line with exactly this text, level and zone.
    bool hasExactly(int level, const char* zone, const std::string& text) const;
    // Whether any line at all contains `secret` (for the secrecy checks).
    bool mentions(const std::string& secret) const;
    void clear() { lines.clear(); }

    std::vector<TraceLine> lines;
};
