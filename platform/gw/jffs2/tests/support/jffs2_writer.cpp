/*
 * Builds JFFS2 images in memory node by node, little-endian, using the same CRC formula the reader
 * checks, so tests can place exact, damaged or oddly placed nodes. A Damage flag flips the lowest
 * bit of the chosen CRC. dirent and inode fill a node vector of its full length; header writes the
 * common 12 bytes from that length, and place appends the node inside one erase block, padded to 4
 * bytes. mkfs_jffs2 runs the external tool over a temporary directory instead.
 */
#include "jffs2_writer.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace gw::test {
namespace {

void put16(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = uint8_t(x >> (8 * i));
}

// n must already have its full size, because that size becomes totlen; the header CRC covers only
// the first 8 bytes.
void header(std::vector<uint8_t>& n, uint16_t type, bool bad_crc)
{
    put16(n, 0, 0x1985);
    put16(n, 2, type);
    put32(n, 4, uint32_t(n.size()));
    put32(n, 8, jffs2_crc(n.data(), 8) ^ (bad_crc ? 1u : 0u));
}

} // namespace

uint32_t jffs2_crc(const uint8_t* p, size_t n)
{
    if (n == 0)
        return 0; // zlib answers 0 for a null pointer whatever the start
    return ::crc32(0xFFFFFFFFu, p, uInt(n)) ^ 0xFFFFFFFFu;
}

// compressBound gives the worst case, and the vector is then shrunk to what compress produced: a
// zlib-wrapped stream, as inflateInit expects.
std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& in)
{
    uLongf len = compressBound(uLong(in.size()));
    std::vector<uint8_t> out(len);
    if (compress(out.data(), &len, in.data(), uLong(in.size())) != Z_OK)
        throw std::runtime_error("compress");
    out.resize(len);
    return out;
}

// Emits one (byte, run) pair per literal. The run counts bytes that match those following the
// previous occurrence of that byte, starting from position 0 for an unseen byte, as the decoder
// does. For "aaaa": 'a' with back 0 matches in[1..3], giving {'a', 3}. A run stops at 255 so it
// fits in one byte.
std::vector<uint8_t> rtime_compress(const std::vector<uint8_t>& in)
{
    std::vector<uint8_t> out;
    size_t positions[256] = {};
    size_t pos = 0;
    while (pos < in.size()) {
        uint8_t value = in[pos++];
        out.push_back(value);
        size_t back = positions[value];
        positions[value] = pos;
        uint8_t run = 0;
        while (back < pos && pos < in.size() && in[pos] == in[back++] && run < 255) {
            ++pos;
            ++run;
        }
        out.push_back(run);
    }
    return out;
}

// A node that would cross the end of an erase block starts the next block, because the reader
// bounds each node by its block. With 8192-byte blocks, 8000 bytes used and a 300-byte node, 8300
// > 8192, so the node lands at 8192.
size_t Jffs2Writer::place(std::vector<uint8_t> node)
{
    size_t in_block = img_.size() % erase_size_;
    if (in_block + node.size() > erase_size_)
        next_block();
    size_t at = img_.size();
    img_.insert(img_.end(), node.begin(), node.end());
    while (img_.size() % 4)
        img_.push_back(0xFF);
    return at;
}

size_t Jffs2Writer::dirent(uint32_t pino, uint32_t ino, uint32_t version, const std::string& name,
                           uint8_t type, Damage d)
{
    std::vector<uint8_t> n(40 + name.size(), 0);
    header(n, 0xE001, d.hdr_crc);
    put32(n, 12, pino);
    put32(n, 16, version);
    put32(n, 20, ino);
    put32(n, 24, 0);
    n[28] = uint8_t(name.size());
    n[29] = type;
    std::copy(name.begin(), name.end(), n.begin() + 40);
    // The node CRC over bytes 0..31 includes the header CRC at byte 8, so header must run before
    // this line.
    put32(n, 32, jffs2_crc(n.data(), 32) ^ (d.node_crc ? 1u : 0u));
    put32(n, 36, jffs2_crc(n.data() + 40, name.size()) ^ (d.data_crc ? 1u : 0u));
    return place(std::move(n));
}

size_t Jffs2Writer::inode(uint32_t ino, uint32_t version, uint32_t offset, uint32_t dsize,
                          uint32_t isize, uint8_t compr, const std::vector<uint8_t>& payload,
                          Damage d)
{
    std::vector<uint8_t> n(68 + payload.size(), 0);
    header(n, 0xE002, d.hdr_crc);
    put32(n, 12, ino);
    put32(n, 16, version);
    put32(n, 20, 0100644);
    put32(n, 28, isize);
    put32(n, 44, offset);
    put32(n, 48, uint32_t(payload.size()));
    put32(n, 52, dsize);
    n[56] = compr;
    std::copy(payload.begin(), payload.end(), n.begin() + 68);
    // The node CRC covers bytes 0..59, so the data CRC at 60 lies outside it and the two can be
    // written in either order.
    put32(n, 60, jffs2_crc(payload.data(), payload.size()) ^ (d.data_crc ? 1u : 0u));
    put32(n, 64, jffs2_crc(n.data(), 60) ^ (d.node_crc ? 1u : 0u));
    return place(std::move(n));
}

size_t Jffs2Writer::data(uint32_t ino, uint32_t version, uint32_t offset,
                         const std::vector<uint8_t>& bytes, uint32_t isize, Damage d)
{
    // Uses compression 0 with dsize equal to the payload size, which the reader requires for
    // uncompressed data.
    return inode(ino, version, offset, uint32_t(bytes.size()), isize, 0, bytes, d);
}

void Jffs2Writer::file(uint32_t ino, const std::string& name, const std::vector<uint8_t>& content,
                       uint32_t version, uint32_t pino)
{
    dirent(pino, ino, version, name);
    uint32_t size = uint32_t(content.size());
    // Each data node holds up to 4096 bytes, with versions counting up from version, and each
    // carries the whole file size. An empty file still gets one zero-length node, because the
    // reader treats a file with no node as missing. For 5000 bytes at version 1: lengths 4096 and
    // 904 at offsets 0 and 4096, versions 1 and 2.
    for (uint32_t off = 0, v = version; off < size || (size == 0 && off == 0); off += 4096, ++v) {
        uint32_t len = std::min<uint32_t>(4096, size - off);
        data(ino, v, off, std::vector<uint8_t>(content.begin() + off, content.begin() + off + len),
             size);
        if (size == 0)
            break;
    }
}

// Nothing is added at an exact block boundary, but an empty image gets one whole blank block.
void Jffs2Writer::next_block()
{
    size_t rem = img_.size() % erase_size_;
    if (rem || img_.empty())
        img_.resize(img_.size() + (erase_size_ - rem), 0xFF);
}

// Unlike place, this does no block-end check.
size_t Jffs2Writer::raw(const std::vector<uint8_t>& bytes)
{
    size_t at = img_.size();
    img_.insert(img_.end(), bytes.begin(), bytes.end());
    while (img_.size() % 4)
        img_.push_back(0xFF);
    return at;
}

std::vector<uint8_t> Jffs2Writer::image() const
{
    std::vector<uint8_t> v = img_;
    size_t rem = v.size() % erase_size_;
    if (rem || v.empty())
        v.resize(v.size() + (erase_size_ - rem), 0xFF);
    return v;
}

// The temporary directory is removed before any throw. The installed tool path is tried first;
// otherwise the shell's PATH lookup finds the tool.
std::vector<uint8_t> mkfs_jffs2(const std::map<std::string, std::vector<uint8_t>>& files,
                                uint32_t erase_size, const std::string& extra)
{
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/gwjffs2.XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    fs::path dir(tmpl), root = dir / "root", out = dir / "img";
    fs::create_directories(root);
    for (const auto& [name, content] : files) {
        fs::path p = root / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    }
    std::string tool = access("/usr/sbin/mkfs.jffs2", X_OK) == 0 ? "/usr/sbin/mkfs.jffs2" : "mkfs.jffs2";
    std::string cmd = tool + " -l -n -q -f -e " + std::to_string(erase_size) + " " + extra +
                      " -r " + root.string() + " -o " + out.string();
    int rc = std::system(cmd.c_str());
    std::vector<uint8_t> img;
    if (rc == 0) {
        std::ifstream in(out, std::ios::binary);
        img.assign(std::istreambuf_iterator<char>(in), {});
    }
    fs::remove_all(dir);
    if (rc != 0)
        throw std::runtime_error("mkfs.jffs2 failed: " + cmd);
    return img;
}

} // namespace gw::test
