// On-flash JFFS2 node layout (little-endian) and the checks shared by the
// reader's passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace gw::jffs2 {

constexpr uint16_t kMagic = 0x1985;
constexpr uint16_t kNodeDirent = 0xE001; // incompat | accurate | 1
constexpr uint16_t kNodeInode = 0xE002;  // incompat | accurate | 2
constexpr uint32_t kRootIno = 1;

constexpr size_t kHeaderSize = 12; // magic, nodetype, totlen, hdr_crc
constexpr size_t kDirentSize = 40; // fixed part before the name
constexpr size_t kInodeSize = 68;  // fixed part before the data

enum Compr : uint8_t {
    kComprNone = 0x00,
    kComprZero = 0x01,
    kComprRtime = 0x02,
    kComprZlib = 0x06,
};

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// JFFS2 checksums are CRC-32 without the initial and final inversion.
uint32_t crc(const uint8_t* p, size_t n);

struct Dirent {
    uint32_t pino;
    uint32_t version;
    uint32_t ino; // 0: the name was deleted
    std::string_view name;
};

struct Inode {
    uint32_t ino;
    uint32_t version;
    uint32_t isize;
    uint32_t offset;
    uint32_t dsize;
    uint8_t compr;
    uint32_t data_crc;
    std::span<const uint8_t> data; // csize bytes, inside the node
};

// Decodes the node data into out (its size is what the caller wants of the
// node's dsize bytes: a prefix, never more than dsize). False when the data
// cannot be decoded into exactly out.size() bytes.
bool decompress(const Inode& node, std::span<uint8_t> out);

} // namespace gw::jffs2
