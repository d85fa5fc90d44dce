// Random bytes for keys and identifiers, and random strings for nonces and
// opaque values.
#include "utils/utils.h"
#include "trace.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/random.h>

using namespace tvrhttp;

namespace {

constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
constexpr unsigned alphabetSize = sizeof alphabet - 1;
// The largest multiple of 62 a byte holds: bytes from it on would favour the
// first characters, so they are drawn again.
constexpr unsigned unbiasedLimit = 256 / alphabetSize * alphabetSize;

}  // namespace

extern "C" bool utils_randomBytes(void* buffer, size_t n)
{
    auto* p = static_cast<unsigned char*>(buffer);
    while (n) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

extern "C" int utils_generateRandomString(char* strToGenerate, int strSizeToGenerate)
{
    if (!strToGenerate || strSizeToGenerate < 0) {
        HT_ERROR(zone::utils, "Invalid Parameters");
        return -1;
    }
    auto n = static_cast<size_t>(strSizeToGenerate);
    memset(strToGenerate, 0, n);
    unsigned char pool[64];
    size_t used = sizeof pool, done = 0;
    while (done < n) {
        if (used == sizeof pool) {
            if (!utils_randomBytes(pool, sizeof pool)) {
                HT_ERROR(zone::utils, "unable to read random bytes: %m");
                explicit_bzero(pool, sizeof pool);
                return -1;
            }
            used = 0;
        }
        unsigned char b = pool[used++];
        if (b < unbiasedLimit)
            strToGenerate[done++] = alphabet[b % alphabetSize];
    }
    explicit_bzero(pool, sizeof pool);
    strToGenerate[n] = '\0';
    return 0;
}
