#include "trace_state.hpp"

#include <climits>
#include <new>

namespace tvrtrace {

tvr_trace_zone* findZone(std::string_view name)
{
    for (auto& zone : state().zones)
        if (zone->name == name)
            return zone.get();
    return nullptr;
}

bool admits(int level, std::string_view zone)
{
    // A zone never added follows the global threshold, and so keeps up with
    // later tvrTraceSetLevel calls.
    const tvr_trace_zone* z = zone.empty() ? nullptr : findZone(zone);
    long long threshold = z ? z->level : static_cast<long long>(state().threshold);
    return level <= threshold;
}

namespace {
// Kept outside State, so that reading it costs no more than a load: it is
// asked before every line on hot paths.
int maxLevel = 0;
}  // namespace

void updateMaxLevel()
{
    State& s = state();
    long long highest = s.threshold;
    for (const auto& zone : s.zones)
        if (zone->level > highest)
            highest = zone->level;
    maxLevel = highest > INT_MAX ? INT_MAX : static_cast<int>(highest);
}

}  // namespace tvrtrace

using namespace tvrtrace;

extern "C" {

TVRTRACE_API void tvrTraceSetLevel(uint32_t threshold)
{
    state().threshold = threshold;
    updateMaxLevel();
}

TVRTRACE_API uint32_t tvrTraceGetLevel(void)
{
    return state().threshold;
}

TVRTRACE_API tvr_trace_zone_it* tvrTraceAddZone(int level, const char* name)
{
    if (!name || !*name)
        return nullptr;
    if (tvr_trace_zone* zone = findZone(name)) {
        zone->level = level;
        updateMaxLevel();
        return zone;
    }
    try {
        auto& zones = state().zones;
        zones.push_back(std::make_unique<tvr_trace_zone>(tvr_trace_zone{name, level}));
        updateMaxLevel();
        return zones.back().get();
    } catch (...) {
        return nullptr;
    }
}

TVRTRACE_API tvr_trace_zone_it* tvrTraceGetZone(const char* name)
{
    if (!name || !*name)
        return nullptr;
    return findZone(name);
}

TVRTRACE_API void tvrTraceZoneSetLevel(tvr_trace_zone_it* zone, int level)
{
    if (zone) {
        zone->level = level;
        updateMaxLevel();
    }
}

TVRTRACE_API int tvrTraceZoneGetLevel(const tvr_trace_zone_it* zone)
{
    return zone ? zone->level : -1;
}

TVRTRACE_API int tvrTraceMaxLevel(void)
{
    return maxLevel;
}

TVRTRACE_API const int* tvrTraceMaxLevelAt(void)
{
    return &maxLevel;
}

}  // extern "C"
