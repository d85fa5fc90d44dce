// Decoders for the compressors that mkfs.jffs2 uses by default (zlib and
// rtime) plus the trivial ones. Output is bounded by the destination span;
// input by the node's data.
#include "jffs2_format.h"

#include <zlib.h>

#include <cstring>

namespace gw::jffs2 {

uint32_t crc(const uint8_t* p, size_t n)
{
    if (n == 0)
        return 0; // zlib answers 0 for a null pointer whatever the start
    return ::crc32(0xFFFFFFFFu, p, uInt(n)) ^ 0xFFFFFFFFu;
}

namespace {

// rtime: pairs of (literal byte, repeat count); the repeat copies from just
// after the previous occurrence of the same literal.
bool rtime(std::span<const uint8_t> in, std::span<uint8_t> out)
{
    size_t positions[256] = {};
    size_t pos = 0, outpos = 0;
    while (outpos < out.size()) {
        if (in.size() - pos < 2)
            return false;
        uint8_t value = in[pos++];
        size_t repeat = in[pos++];
        out[outpos++] = value;
        size_t back = positions[value];
        positions[value] = outpos;
        // back < outpos always holds, so overlapping copies go forward.
        while (repeat-- > 0 && outpos < out.size())
            out[outpos++] = out[back++];
    }
    return true;
}

bool zlib(std::span<const uint8_t> in, std::span<uint8_t> out)
{
    if (out.empty())
        return true;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return false;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    int rc = inflate(&zs, Z_FINISH);
    bool ok = zs.avail_out == 0 && (rc == Z_STREAM_END || rc == Z_OK || rc == Z_BUF_ERROR);
    inflateEnd(&zs);
    return ok;
}

} // namespace

bool decompress(const Inode& node, std::span<uint8_t> out)
{
    if (out.empty())
        return node.compr == kComprNone || node.compr == kComprZero ||
               node.compr == kComprRtime || node.compr == kComprZlib;
    switch (node.compr) {
    case kComprNone:
        if (node.data.size() != node.dsize)
            return false;
        std::memcpy(out.data(), node.data.data(), out.size());
        return true;
    case kComprZero:
        std::memset(out.data(), 0, out.size());
        return true;
    case kComprRtime:
        return rtime(node.data, out);
    case kComprZlib:
        return zlib(node.data, out);
    default: // lzo, rubin and others are not used on our images
        return false;
    }
}

} // namespace gw::jffs2
