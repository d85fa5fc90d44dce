// Compares the pattern matcher with glibc's fnmatch(FNM_EXTMATCH) on small
// inputs and bounds its work. Input: pattern, a NUL byte, text.
//
// Skipped: patterns where glibc's own answer is known to be wrong, so that
// a finding is always ours (see pattern_oracle.h).
#include <fnmatch.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "../tests/pattern_oracle.h"
#include "pattern.h"

// glibc backtracks through every way of sharing the text out among the
// groups, their alternatives and the stars around them: about
// (choices + 1) ^ text length steps, each slow under the sanitizers
// ("*(*(?)|*(?))x" on 12 bytes takes it over ten seconds). The comparison
// keeps to the texts it gets through quickly. Plain stars alone stay cheap.
static size_t oracleTextLimit(std::string_view p)
{
    auto ext = [&](size_t i) {
        return std::string_view("?*+@!").find(p[i]) != std::string_view::npos && i + 1 < p.size() && p[i + 1] == '(';
    };
    uint64_t choices = 0, groups = 0, stars = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\')
            ++i;
        else if (ext(i))
            ++groups, ++i;
        else if (p[i] == '|')
            ++choices;
        else if (p[i] == '*')
            ++stars;
    }
    if (groups == 0)
        return 12;
    choices += groups + stars;
    size_t n = 0;
    for (uint64_t steps = choices + 1; n < 12 && steps <= 20000; steps *= choices + 1)
        ++n;
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t nul = in.find('\0');
    if (nul == std::string::npos)
        return 0;
    std::string pattern = in.substr(0, nul), text = in.substr(nul + 1);
    if (text.find('\0') != std::string::npos || text.size() > 64)
        return 0;
    dmbus::match::Pattern p;
    if (!p.compile(pattern)) {
        if (pattern.size() <= dmbus::match::kMaxPatternLength)
            __builtin_trap();
        return 0;
    }
    bool ours = p.matches(text);
    // Bounded work: a constant times pattern length times text length (one
    // 64-bit word holds every start position here).
    uint64_t bound = 64 * (pattern.size() + 1) * (text.size() + 1) * (text.size() + 1);
    if (p.lastCost() > bound) {
        fprintf(stderr, "cost %llu over %llu\n", (unsigned long long) p.lastCost(), (unsigned long long) bound);
        __builtin_trap();
    }
    if (pattern.size() > 24 || text.size() > oracleTextLimit(pattern) || !dmbus::match::oracleTrusted(pattern))
        return 0;  // fnmatch backtracks: keep its inputs small
    bool theirs = fnmatch(pattern.c_str(), text.c_str(), FNM_EXTMATCH) == 0;
    if (ours != theirs) {
        fprintf(stderr, "pattern '%s' text '%s': ours %d fnmatch %d\n", pattern.c_str(), text.c_str(), ours, theirs);
        __builtin_trap();
    }
    return 0;
}
