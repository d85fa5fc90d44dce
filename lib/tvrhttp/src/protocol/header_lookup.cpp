// Header names to codes and back. A name is looked up among the table's
// names of its own length: a few case-insensitive comparisons at most, for
// every header line of every message.
#include "protocol/protocol.h"

#include <array>
#include <cstdint>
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

constexpr size_t bucketOf(size_t n, unsigned char first)
{
    return n * 32 + (first & 31);
}

// For each length, the codes whose name has it (the sentinels included, so
// that they map to themselves as a search of the whole table would), and for
// each code its name in lower case with a mask holding 0x20 where the name
// has a letter: a byte b matches when (b | mask) equals the lower-case byte,
// which compares letters without case and every other byte exactly.
// Codes are also kept by length and first letter (folded to five bits), so
// that a look-up tries one name or two.
struct ByLength {
    std::array<std::array<unsigned char, 8>, kLongest + 1> codes{};
    std::array<unsigned char, kLongest + 1> count{};
    std::array<std::array<unsigned char, 4>, (kLongest + 1) * 32> bucket{};
    std::array<unsigned char, (kLongest + 1) * 32> bucketCount{};
    bool bucketsWhole = true;  // false: a bucket overflowed, look up by length
    std::array<std::array<char, kLongest>, HTTP_HDR_COUNT> lowered{};
    std::array<std::array<char, kLongest>, HTTP_HDR_COUNT> mask{};
};

ByLength build()
{
    ByLength t;
    for (int code = 0; code < HTTP_HDR_COUNT; ++code) {
        const char* name = headerStrings[code];
        size_t n = strlen(name);
        if (n <= kLongest && t.count[n] < t.codes[n].size())
            t.codes[n][t.count[n]++] = static_cast<unsigned char>(code);
        if (n > 0 && n <= kLongest) {
            size_t b = bucketOf(n, lower(static_cast<unsigned char>(name[0])));
            if (t.bucketCount[b] < t.bucket[b].size())
                t.bucket[b][t.bucketCount[b]++] = static_cast<unsigned char>(code);
            else
                t.bucketsWhole = false;
        }
        for (size_t i = 0; i < n && i < kLongest; ++i) {
            auto c = static_cast<unsigned char>(name[i]);
            bool letter = lower(c) >= 'a' && lower(c) <= 'z';
            t.lowered[code][i] = static_cast<char>(lower(c));
            t.mask[code][i] = letter ? 0x20 : 0;
        }
    }
    return t;
}

// Built on first use: other units may look names up while the library's
// static objects are still being built.
const ByLength& byLength()
{
    static const ByLength table = build();
    return table;
}

template <typename Word>
bool sameWord(const char* name, const char* lowered, const char* mask)
{
    Word w, l, m;
    memcpy(&w, name, sizeof w);
    memcpy(&l, lowered, sizeof l);
    memcpy(&m, mask, sizeof m);
    return (w | m) == l;
}

// The last word overlaps the one before it rather than going on a byte at
// a time; nothing is read past the n bytes of the name.
bool sameName(const char* name, const char* lowered, const char* mask, size_t n)
{
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8)
            if (!sameWord<uint64_t>(name + i, lowered + i, mask + i))
                return false;
        return sameWord<uint64_t>(name + n - 8, lowered + n - 8, mask + n - 8);
    }
    if (n >= 4)
        return sameWord<uint32_t>(name, lowered, mask) && sameWord<uint32_t>(name + n - 4, lowered + n - 4, mask + n - 4);
    for (size_t i = 0; i < n; ++i)
        if ((name[i] | mask[i]) != lowered[i])
            return false;
    return true;
}

}  // namespace

extern "C" http_headerCode_t prot_headerCodeN(const char* name, size_t n)
{
    if (!name || n > kLongest || n == 0)
        return HTTP_HDR_CUSTOM;
    const ByLength& t = byLength();
    unsigned char first = lower(static_cast<unsigned char>(name[0]));
    unsigned char last = lower(static_cast<unsigned char>(name[n - 1]));
    const unsigned char* codes = t.codes[n].data();
    unsigned count = t.count[n];
    if (t.bucketsWhole) {
        size_t b = bucketOf(n, first);
        codes = t.bucket[b].data();
        count = t.bucketCount[b];
    }
    for (unsigned i = 0; i < count; ++i) {
        unsigned char code = codes[i];
        const char* known = t.lowered[code].data();
        // Length, first and last letter already tell the names apart.
        if (first == static_cast<unsigned char>(known[0]) && last == static_cast<unsigned char>(known[n - 1]) &&
            sameName(name, known, t.mask[code].data(), n))
            return static_cast<http_headerCode_t>(code);
    }
    return HTTP_HDR_CUSTOM;
}
