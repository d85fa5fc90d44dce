// The limits of a load, their texts and the operator's settings of them.
#include "odl_limits.h"

#include <algorithm>
#include <cstdlib>

namespace odl {

namespace {

uint64_t bound(Limit limit, const LoadLimits& limits)
{
    switch (limit) {
    case Limit::bytes: return maxLoadBytes;
    case Limit::line: return maxLineBytes;
    case Limit::nesting: return maxNesting;
    case Limit::includes: return maxIncludeDepth;
    case Limit::files: return limits.files;
    case Limit::entries: return limits.entries;
    }
    return 0;
}

std::string bytesText(size_t bytes)
{
    return std::to_string(bytes) + " bytes (" + std::to_string(bytes >> 20) + " MiB, fixed)";
}

// A whole decimal number from 1 up, nothing around it. One past what a
// size holds (a 32-bit one too) is taken as the most it holds: no load can
// reach it either way.
bool wholeNumber(const char* text, size_t& out)
{
    if (!*text)
        return false;
    uint64_t v = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(*c - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    if (v == 0)
        return false;
    out = static_cast<size_t>(std::min<uint64_t>(v, SIZE_MAX));
    return true;
}

} // namespace

bool within(Limit limit, uint64_t value, const LoadLimits& limits)
{
    return value <= bound(limit, limits);
}

std::string limitText(Limit limit, const LoadLimits& limits)
{
    switch (limit) {
    case Limit::bytes: return bytesText(maxLoadBytes);
    case Limit::line: return bytesText(maxLineBytes);
    case Limit::nesting: return std::to_string(maxNesting) + " blocks (fixed)";
    case Limit::includes: return std::to_string(maxIncludeDepth) + " levels (fixed)";
    case Limit::files:
        return std::to_string(limits.files) + " files (" +
               (limits.filesSet ? "datamodel_setLoadLimit" : filesVariable) + ")";
    case Limit::entries:
        return std::to_string(limits.entries) + " entries (" +
               (limits.entriesSet ? "datamodel_setLoadLimit" : entriesVariable) + ")";
    }
    return {};
}

bool fromEnvironment(Limit limit, LoadLimits& limits, std::string& why)
{
    const bool files = limit == Limit::files;
    if (files ? limits.filesSet : limits.entriesSet)
        return true;
    const char* name = files ? filesVariable : entriesVariable;
    const char* text = std::getenv(name);
    if (!text)
        return true;
    if (!wholeNumber(text, files ? limits.files : limits.entries)) {
        // The value itself is not repeated: it may hold anything, a line break too.
        why = std::string(name) + " holds no whole number of " + (files ? "files" : "entries") + " from 1 up";
        return false;
    }
    return true;
}

} // namespace odl
