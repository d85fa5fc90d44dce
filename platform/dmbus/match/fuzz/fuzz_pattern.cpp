// Compares the pattern matcher with glibc's fnmatch(FNM_EXTMATCH) on small
// inputs and bounds its work. Input: pattern, a NUL byte, text.
//
// Skipped: patterns where glibc's own answer is known to be wrong, so that
// a finding is always ours (see pattern_oracle.h).
#include <fnmatch.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "../tests/pattern_oracle.h"
#include "pattern.h"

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
    if (pattern.size() > 24 || text.size() > 12 || !dmbus::match::oracleTrusted(pattern))
        return 0;  // fnmatch backtracks: keep its inputs small
    bool theirs = fnmatch(pattern.c_str(), text.c_str(), FNM_EXTMATCH) == 0;
    if (ours != theirs) {
        fprintf(stderr, "pattern '%s' text '%s': ours %d fnmatch %d\n", pattern.c_str(), text.c_str(), ours, theirs);
        __builtin_trap();
    }
    return 0;
}
