// Test-side JFFS2 images: a small writer that places nodes exactly where a
// test wants them (including broken ones), and a wrapper around mkfs.jffs2.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gw::test {

// Which checksum of a node to spoil.
struct Jffs2Damage {
    bool hdr_crc = false;
    bool node_crc = false;
    bool data_crc = false; // inode data or dirent name
};

class Jffs2Writer {
public:
    using Damage = Jffs2Damage;
    explicit Jffs2Writer(uint32_t erase_size) : erase_size_(erase_size) {}

    // A directory entry; returns the byte offset of the node.
    size_t dirent(uint32_t pino, uint32_t ino, uint32_t version, const std::string& name,
                  uint8_t type = 8 /* DT_REG */, Damage d = {});
    // A data node with the given (already compressed) payload.
    size_t inode(uint32_t ino, uint32_t version, uint32_t offset, uint32_t dsize, uint32_t isize,
                 uint8_t compr, const std::vector<uint8_t>& payload, Damage d = {});
    // An uncompressed data node.
    size_t data(uint32_t ino, uint32_t version, uint32_t offset, const std::vector<uint8_t>& bytes,
                uint32_t isize, Damage d = {});
    // A whole file in the root: a dirent and data nodes of at most 4 KiB.
    void file(uint32_t ino, const std::string& name, const std::vector<uint8_t>& content,
              uint32_t version = 1, uint32_t pino = 1);

    // Pads the current erase block with 0xFF and starts the next one.
    void next_block();
    // Raw bytes at the current position (4-byte aligned afterwards).
    size_t raw(const std::vector<uint8_t>& bytes);

    // The image, padded with 0xFF to whole erase blocks.
    std::vector<uint8_t> image() const;
    std::vector<uint8_t>& bytes() { return img_; }

private:
    size_t place(std::vector<uint8_t> node);
    uint32_t erase_size_;
    std::vector<uint8_t> img_;
};

uint32_t jffs2_crc(const uint8_t* p, size_t n);
std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& in);
// The rtime compressor as JFFS2 defines it.
std::vector<uint8_t> rtime_compress(const std::vector<uint8_t>& in);

// Runs mkfs.jffs2 (little-endian, erase block `erase_size`, no cleanmarkers,
// squashed owners, zero times) over a temporary directory holding `files`
// (paths relative to the root, sub-directories created). `extra` are more
// options, e.g. "-x zlib". Throws on failure.
std::vector<uint8_t> mkfs_jffs2(const std::map<std::string, std::vector<uint8_t>>& files,
                                uint32_t erase_size, const std::string& extra = "");

} // namespace gw::test
