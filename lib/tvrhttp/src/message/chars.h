// Character classes of header lines (RFC 9110 5.1, 5.5).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tvrhttp::chars {

// tchar: the characters of a token.
inline constexpr std::array<bool, 256> token = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = t[c - 32] = true;
    for (char c : "!#$%&'*+-.^_`|~")
        if (c)
            t[static_cast<unsigned char>(c)] = true;
    return t;
}();

// What a field value may hold: visible characters, obs-text, blank and tab.
// CR, LF, NUL and every other control are refused.
inline constexpr std::array<bool, 256> fieldValue = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c)
        t[c] = true;
    for (int c = 0x80; c < 0x100; ++c)
        t[c] = true;
    t['\t'] = true;
    return t;
}();

inline bool isToken(unsigned char c) { return token[c]; }

// A whole text that is one token (not empty).
inline bool isTokenText(const char* text)
{
    if (!*text)
        return false;
    for (; *text; ++text)
        if (!token[static_cast<unsigned char>(*text)])
            return false;
    return true;
}

// The value of a hexadecimal digit, -1 for any other character.
inline int hexValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether eight bytes hold no byte below 0x20 and no DEL.
inline bool wordAboveControls(const char* p)
{
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    uint64_t w;
    __builtin_memcpy(&w, p, 8);
    uint64_t below = (w - 0x20 * ones) & ~w & highs;  // a byte below 0x20
    uint64_t del = w ^ (0x7f * ones);
    del = (del - ones) & ~del & highs;  // a byte equal to DEL
    return !(below | del);
}

// Whether n bytes are all field-value bytes; eight at a time while no byte
// is below 0x20 or is DEL (the last eight overlapping the ones before), one
// at a time around a tab or a refused byte.
inline bool allFieldValue(const char* p, std::size_t n)
{
    std::size_t i = 0;
    while (i + 8 <= n && wordAboveControls(p + i))
        i += 8;
    if (i + 8 > n && n >= 8 && i != n) {
        if (wordAboveControls(p + n - 8))
            return true;
        i = n - 8;
    }
    for (; i < n; ++i)
        if (!fieldValue[static_cast<unsigned char>(p[i])])
            return false;
    return true;
}
inline bool isFieldValue(unsigned char c) { return fieldValue[c]; }
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace tvrhttp::chars
