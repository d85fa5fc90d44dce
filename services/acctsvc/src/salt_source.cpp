/*
 * Turns 64 bytes read from a random source into a 64-character salt plus a terminating zero.
 * saltFrom reads the bytes one at a time and closes the file on every path. It builds the salt
 * only after all 64 bytes have arrived.
 */
#include "salt_source.h"

#include <tvrtrace/tvrtrace.h>

#include <cstdio>

namespace account {

void saltFromBytes(const uint8_t bytes[64], char salt[65])
{
    static const char digits[] = "1234567890abcdef";
    for (int i = 0; i < 64; i++)
        salt[i] = digits[bytes[i] & 0x0F];
    salt[64] = '\0';
}

bool saltFrom(const char* source, char salt[65])
{
    FILE* random = std::fopen(source, "re");
    if (!random) {
        TRACE_ERROR("unable to open %s: %m", source);
        return false;
    }
    uint8_t bytes[64];
    for (uint8_t& b : bytes) {
        int c = std::fgetc(random);
        if (c == EOF) {
            TRACE_ERROR("unable to read %s: %m", source);
            std::fclose(random);
            return false;
        }
        b = static_cast<uint8_t>(c);
    }
    std::fclose(random);
    saltFromBytes(bytes, salt);
    return true;
}

} // namespace account
