// Frames written byte by byte, for tests that feed parsers what no encoder
// would write.
#pragma once

#include <cstdint>
#include <vector>

namespace wiretest {

using Bytes = std::vector<uint8_t>;

inline void be32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

inline Bytes frame(uint8_t type, const Bytes& body, uint8_t version = 1, long lengthDelta = 0)
{
    Bytes b;
    be32(b, uint32_t(16 + body.size() + lengthDelta));
    b.insert(b.end(), {version, type, 0, 0});
    be32(b, 1);
    be32(b, 0xFFFFFFFF);
    be32(b, 0);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

}  // namespace wiretest
