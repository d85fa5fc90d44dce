// Header names to codes and back. A name is looked up among the table's
// names of its own length: a few case-insensitive comparisons at most, for
// every header line of every message.
#include "protocol/protocol.h"

#include <array>
#include <cstring>

namespace {

constexpr size_t kLongest = 20;

constexpr std::array<unsigned char, 256> lowerTable = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    return t;
}();

inline unsigned char lower(unsigned char c)
{
    return lowerTable[c];
}

// For each length, the codes whose name has it (the sentinels included, so
// that they map to themselves as a search of the whole table would).
struct ByLength {
    std::array<std::array<unsigned char, 8>, kLongest + 1> codes{};
    std::array<unsigned char, kLongest + 1> count{};
};

ByLength build()
{
    ByLength t;
    for (int code = 0; code < HTTP_HDR_COUNT; ++code) {
        size_t n = strlen(headerStrings[code]);
        if (n <= kLongest && t.count[n] < t.codes[n].size())
            t.codes[n][t.count[n]++] = static_cast<unsigned char>(code);
    }
    return t;
}

const ByLength& byLength()
{
    static const ByLength table = build();
    return table;
}

bool sameName(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

extern "C" http_headerCode_t prot_headerCodeN(const char* name, size_t n)
{
    if (!name || n > kLongest)
        return HTTP_HDR_CUSTOM;
    const ByLength& t = byLength();
    if (n == 0)
        return HTTP_HDR_CUSTOM;
    unsigned char first = lower(static_cast<unsigned char>(name[0]));
    unsigned char last = lower(static_cast<unsigned char>(name[n - 1]));
    for (unsigned i = 0; i < t.count[n]; ++i) {
        unsigned char code = t.codes[n][i];
        const char* known = headerStrings[code];
        // Length, first and last letter already tell the names apart.
        if (first == lower(static_cast<unsigned char>(known[0])) &&
            last == lower(static_cast<unsigned char>(known[n - 1])) && sameName(name, known, n))
            return static_cast<http_headerCode_t>(code);
    }
    return HTTP_HDR_CUSTOM;
}
