#pragma once

#include <tvrtrace/tvrtrace.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct tvr_trace_zone {
    std::string name;
    int level;
};

namespace tvrtrace {

struct State {
    tvr_trace_type type = TRACE_TYPE_STDERR;
    bool opened = false;
    // Kept alive for openlog, which keeps the pointer; null when none was
    // given. Not a std::string: clang rejects a constant-initialized one
    // with libstdc++ 12.
    std::unique_ptr<char[]> ident;
    int fd = -1;        // the trace file while TRACE_TYPE_FILE is open
    int colours = -1;   // whether lines get colours; -1: not asked yet
    uint32_t threshold = 0;
    int time_format = TRACE_TIME_NONE;
    bool have_start = false;
    timespec start{};
    std::vector<std::unique_ptr<tvr_trace_zone>> zones;
    tvr_trace_capture_handler_t capture = nullptr;
    void* capture_data = nullptr;
};

State& state() noexcept;

// The zone named so, or nullptr.
tvr_trace_zone* findZone(std::string_view name);

// Whether a line of this level passes the threshold of the zone ("" = unnamed).
bool admits(int level, std::string_view zone);

// Writes one finished line (no newline) to the open output, with the time prefix.
bool writeLine(int level, std::string_view line);

void markStart();

// Recomputes maxLevel after a threshold changed.
void updateMaxLevel();

}  // namespace tvrtrace
