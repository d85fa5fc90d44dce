// Character classes of header lines (RFC 9110 5.1, 5.5).
#pragma once

#include <array>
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
inline bool isFieldValue(unsigned char c) { return fieldValue[c]; }
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace tvrhttp::chars
