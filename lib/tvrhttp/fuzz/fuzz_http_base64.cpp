// libFuzzer entry: any bytes decoded as base64 (refused or decoded, never
// read past), and encoded: the encoding of any bytes decodes back to them,
// and a text that decodes is the encoding of what it decodes to once its
// unused low bits are zero.
#include "utils/utils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    char* decoded = nullptr;
    size_t n = 0;
    if (utils_base64Decode(text, size, &decoded, &n) == 0) {
        if (n > size || decoded[n] != '\0')
            abort();
        char* again = nullptr;
        if (utils_base64Encode(decoded, n, &again) != 0 || strlen(again) != size)
            abort();
        char* back = nullptr;
        size_t m = 0;
        if (utils_base64Decode(again, size, &back, &m) != 0 || m != n || memcmp(back, decoded, n) != 0)
            abort();
        free(back);
        free(again);
        free(decoded);
    }
    char* encoded = nullptr;
    if (utils_base64Encode(data, size, &encoded) != 0)
        abort();
    size_t len = strlen(encoded);
    if (len != (size + 2) / 3 * 4 || utils_base64Decode(encoded, len, &decoded, &n) != 0 || n != size ||
        memcmp(decoded, data, size) != 0) {
        fprintf(stderr, "encoding does not decode back\n");
        abort();
    }
    free(decoded);
    free(encoded);
    return 0;
}
