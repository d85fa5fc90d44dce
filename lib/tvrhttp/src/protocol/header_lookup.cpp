// Header names to codes and back. A name is looked up by its length, first
// and last letter: one case-insensitive comparison, for every header line of
// every message.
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

// For each length, the codes whose name has it (the sentinels included, so
// that they map to themselves as a search of the whole table would), and for
// each code its name in lower case with a mask holding 0x20 where the name
// has a letter: a byte b matches when (b | mask) equals the lower-case byte,
// which compares letters without case and every other byte exactly.
struct ByLength {
    std::array<std::array<unsigned char, HTTP_HDR_COUNT>, kLongest + 1> codes{};
    std::array<unsigned char, kLongest + 1> count{};
    // Each name's slot by length, first and last letter: one candidate per
    // name, when no two names of the table share a slot. A slot holds the
    // name's length and code, so that one load finds both.
    std::array<uint16_t, 512> slot{};
    bool hashed = true;  // false: two names share a slot, search by length
    std::array<std::array<char, kLongest>, HTTP_HDR_COUNT> lowered{};
    std::array<std::array<char, kLongest>, HTTP_HDR_COUNT> mask{};
};

constexpr uint16_t noName = 0xffff;

// Letters folded to lower case by their 0x20 bit (other bytes change too,
// which only moves them to another slot: the comparison decides).
inline size_t slotOf(size_t n, const char* name)
{
    unsigned first = static_cast<unsigned char>(name[0]) | 0x20u;
    unsigned last = static_cast<unsigned char>(name[n - 1]) | 0x20u;
    return (first + 2u * last + 23u * n) & 511u;
}

ByLength build()
{
    ByLength t;
    t.slot.fill(noName);
    for (int code = 0; code < HTTP_HDR_COUNT; ++code) {
        const char* name = headerStrings[code];
        size_t n = strlen(name);
        if (n > 0 && n <= kLongest) {
            size_t at = slotOf(n, name);
            if (t.slot[at] != noName)
                t.hashed = false;
            t.slot[at] = static_cast<uint16_t>(n << 8 | static_cast<unsigned>(code));
        }
        if (n <= kLongest && t.count[n] < t.codes[n].size())
            t.codes[n][t.count[n]++] = static_cast<unsigned char>(code);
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
Word wordDiff(const char* name, const char* lowered, const char* mask)
{
    Word w, l, m;
    memcpy(&w, name, sizeof w);
    memcpy(&l, lowered, sizeof l);
    memcpy(&m, mask, sizeof m);
    return (w | m) ^ l;
}

// Three words, the first, the last and one between them, cover every name
// of eight bytes or more (the words overlap where the name is shorter than
// 24); one test decides, whatever the length. Nothing is read past the n
// bytes of the name.
static_assert(kLongest <= 24);
bool sameName(const char* name, const char* lowered, const char* mask, size_t n)
{
    if (n >= 8) {
        size_t mid = n - 8 < 8 ? n - 8 : 8;
        return !(wordDiff<uint64_t>(name, lowered, mask) | wordDiff<uint64_t>(name + mid, lowered + mid, mask + mid) |
                 wordDiff<uint64_t>(name + n - 8, lowered + n - 8, mask + n - 8));
    }
    if (n >= 4)
        return !(wordDiff<uint32_t>(name, lowered, mask) | wordDiff<uint32_t>(name + n - 4, lowered + n - 4, mask + n - 4));
    for (size_t i = 0; i < n; ++i)
        if ((name[i] | mask[i]) != lowered[i])
            return false;
    return true;
}

// Among the names of length n, for a table where two names share a slot.
__attribute__((noinline)) http_headerCode_t searchByLength(const ByLength& t, const char* name, size_t n)
{
    for (unsigned i = 0; i < t.count[n]; ++i) {
        unsigned char code = t.codes[n][i];
        if (sameName(name, t.lowered[code].data(), t.mask[code].data(), n))
            return static_cast<http_headerCode_t>(code);
    }
    return HTTP_HDR_CUSTOM;
}

}  // namespace

extern "C" http_headerCode_t prot_headerCodeN(const char* name, size_t n)
{
    if (!name || n > kLongest || n == 0)
        return HTTP_HDR_CUSTOM;
    const ByLength& t = byLength();
    if (!t.hashed)
        return searchByLength(t, name, n);
    unsigned entry = t.slot[slotOf(n, name)];
    unsigned code = entry & 0xffu;
    if ((entry >> 8) != n || !sameName(name, t.lowered[code].data(), t.mask[code].data(), n))
        return HTTP_HDR_CUSTOM;  // an empty slot holds no length of 1 to 20
    return static_cast<http_headerCode_t>(code);
}
