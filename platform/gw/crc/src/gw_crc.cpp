/*
 * Wraps zlib's crc32, returning start unchanged for null or empty input.
 */
#include "gw_crc.h"

#include <zlib.h>

uint32_t getcrc32(const void* p, uint32_t count, uint32_t start)
{
    if (p == nullptr || count == 0)
        return start;
    return static_cast<uint32_t>(crc32(start, static_cast<const Bytef*>(p), count));
}
