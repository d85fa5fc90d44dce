// Standard base64 with padding.
#include "utils/utils.h"
#include "trace.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

using namespace tvrhttp;

namespace {

constexpr char base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of an alphabet character, -1 for anything else.
constexpr int8_t sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<int8_t>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<int8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return static_cast<int8_t>(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

extern "C" int utils_base64Encode(const void* src, size_t len, char** dst)
{
    *dst = nullptr;
    if (!src && len)
        return -1;
    // Keeps the output size (len + 2) / 3 * 4 + 1 below SIZE_MAX.
    if (len > (SIZE_MAX - 1) / 4 * 3) {
        errno = ENOMEM;
        HT_ERROR(zone::utils, "unable to encode binary data: %m");
        return -1;
    }
    // For len 5: 7 / 3 * 4 + 1 = 9, eight characters and a terminator that calloc's zero-fill
    // already holds.
    char* out = static_cast<char*>(calloc((len + 2) / 3 * 4 + 1, 1));
    if (!out) {
        HT_ERROR(zone::utils, "unable to encode binary data: %m");
        return -1;
    }
    auto* in = static_cast<const unsigned char*>(src);
    char* o = out;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // Three bytes make 24 bits, which give four 6-bit indexes taken from the top.
        uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        *o++ = base64[v >> 18];
        *o++ = base64[v >> 12 & 63];
        *o++ = base64[v >> 6 & 63];
        *o++ = base64[v & 63];
    }
    // One byte left over gives two characters (8 bits, zero-padded to 12) and "=="; two bytes give
    // three characters (16 bits, padded to 18) and one "=".
    if (len - i == 1) {
        uint32_t v = in[i] << 16;
        *o++ = base64[v >> 18];
        *o++ = base64[v >> 12 & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (len - i == 2) {
        uint32_t v = in[i] << 16 | in[i + 1] << 8;
        *o++ = base64[v >> 18];
        *o++ = base64[v >> 12 & 63];
        *o++ = base64[v >> 6 & 63];
        *o++ = '=';
    }
    *dst = out;
    return 0;
}

extern "C" int utils_base64Decode(const char* src, size_t len, char** dst, size_t* dstLen)
{
    *dst = nullptr;
    if (dstLen)
        *dstLen = 0;
    if (!src && len)
        return -1;
    auto* in = reinterpret_cast<const unsigned char*>(src);
    // Padding only closes the last group: one or two '=' at its end.
    size_t pad = 0;
    // Padding is counted only on a whole number of groups: "QQ==" has pad 2.
    if (len % 4 == 0 && len >= 4)
        pad = in[len - 1] == '=' ? (in[len - 2] == '=' ? 2 : 1) : 0;
    // This runs before the length check, so an '=' anywhere but the last two places, or any other
    // stray character, fails here without a notice.
    for (size_t i = 0; i < len - pad; ++i)
        if (sextet(in[i]) < 0)
            return -1;
    if (len % 4 != 0) {
        HT_NOTICE(zone::utils, "unable to decode base64 data: input seems to be truncated");
        return -1;
    }
    // len bytes always cover the about 3/4 len decoded; an empty text still gets one byte, with
    // *dstLen 0.
    char* out = static_cast<char*>(calloc(len ? len : 1, 1));
    if (!out) {
        HT_NOTICE(zone::utils, "unable to decode base64 data: %m");
        return -1;
    }
    size_t n = 0;
    for (size_t i = 0; i < len; i += 4) {
        bool last = i + 4 == len;
        // Only the last group loses its padding characters, which then add zero bits.
        size_t chars = last ? 4 - pad : 4;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k)
            v = v << 6 | static_cast<uint32_t>(k < chars ? sextet(in[i + k]) : 0);
        out[n++] = static_cast<char>(v >> 16);
        // Two characters carry one byte and three carry two, so "QQ==" gives 1 byte and "QUI="
        // gives 2.
        if (chars > 2)
            out[n++] = static_cast<char>(v >> 8);
        if (chars > 3)
            out[n++] = static_cast<char>(v);
    }
    *dst = out;
    if (dstLen)
        *dstLen = n;
    return 0;
}
