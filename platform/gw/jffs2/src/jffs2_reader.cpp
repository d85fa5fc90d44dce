// read_jffs2_file: one pass over the source per path component to find the
// file's inode number through the directory entries, then one pass that
// overlays the inode's data nodes, the highest version of each byte winning.
#include "gw_read_jffs2.h"
#include "jffs2_format.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

namespace gw::jffs2 {
namespace {

struct Visitor {
    std::function<void(const Dirent&)> dirent;
    std::function<void(const Inode&)> inode;
};

void parse_dirent(const uint8_t* n, uint32_t totlen, const Visitor& v)
{
    if (!v.dirent || totlen < kDirentSize || crc(n, 32) != le32(n + 32))
        return;
    uint8_t nsize = n[28];
    if (kDirentSize + nsize > totlen || crc(n + kDirentSize, nsize) != le32(n + 36))
        return;
    v.dirent(Dirent{le32(n + 12), le32(n + 16), le32(n + 20),
                    std::string_view(reinterpret_cast<const char*>(n + kDirentSize), nsize)});
}

void parse_inode(const uint8_t* n, uint32_t totlen, const Visitor& v)
{
    if (!v.inode || totlen < kInodeSize || crc(n, 60) != le32(n + 64))
        return;
    uint32_t csize = le32(n + 48);
    if (csize > totlen - kInodeSize)
        return;
    v.inode(Inode{le32(n + 12), le32(n + 16), le32(n + 28), le32(n + 44), le32(n + 52), n[56],
                  le32(n + 60), std::span<const uint8_t>(n + kInodeSize, csize)});
}

// Nodes start on 4-byte boundaries and never cross the end of a block;
// anything that is not a node with a valid header CRC is stepped over.
void scan_block(const uint8_t* p, size_t len, const Visitor& v)
{
    size_t pos = 0;
    // A node padded to 4 bytes may end past an unaligned block end.
    while (pos < len && len - pos >= kHeaderSize) {
        const uint8_t* n = p + pos;
        uint32_t totlen = le32(n + 4);
        if (le16(n) != kMagic || crc(n, 8) != le32(n + 8) || totlen < kHeaderSize ||
            totlen > len - pos) {
            pos += 4;
            continue;
        }
        uint16_t type = le16(n + 2);
        if (type == kNodeDirent)
            parse_dirent(n, totlen, v);
        else if (type == kNodeInode)
            parse_inode(n, totlen, v);
        pos += (size_t(totlen) + 3) & ~size_t(3);
    }
}

bool scan(const GW_Read_Jffs2_Data_Itf* itf, void* ctx, const Visitor& v)
{
    if (itf->open(ctx) != 0)
        return false;
    for (;;) {
        const uint8_t* block = nullptr;
        int n = itf->read(ctx, &block);
        if (n <= 0 || block == nullptr)
            break;
        scan_block(block, size_t(n), v);
    }
    itf->close(ctx);
    return true;
}

// The inode number that `name` has in directory `pino`; 0 when absent or
// deleted (the newest entry of that name decides).
uint32_t lookup(const GW_Read_Jffs2_Data_Itf* itf, void* ctx, uint32_t pino, std::string_view name)
{
    bool found = false;
    uint32_t best_version = 0, ino = 0;
    Visitor v;
    v.dirent = [&](const Dirent& d) {
        if (d.pino != pino || d.name != name)
            return;
        if (!found || d.version > best_version) {
            found = true;
            best_version = d.version;
            ino = d.ino;
        }
    };
    if (!scan(itf, ctx, v))
        return 0;
    return ino;
}

// Fills out (sized to the caller's buffer) with the file's bytes; returns the
// file size, or -1 when the file has no node or a live node cannot be read.
int64_t read_inode(const GW_Read_Jffs2_Data_Itf* itf, void* ctx, uint32_t ino,
                   std::vector<uint8_t>& out)
{
    std::vector<uint32_t> ver(out.size());
    std::vector<bool> covered(out.size());
    std::vector<uint8_t> tmp;
    bool any = false, broken = false;
    uint32_t size_version = 0, isize = 0;
    Visitor v;
    v.inode = [&](const Inode& node) {
        if (node.ino != ino || crc(node.data.data(), node.data.size()) != node.data_crc)
            return;
        if (!any || node.version > size_version) {
            size_version = node.version;
            isize = node.isize;
        }
        any = true;
        if (node.offset >= out.size())
            return;
        size_t want = std::min<uint64_t>(node.dsize, out.size() - node.offset);
        tmp.resize(want);
        if (!decompress(node, tmp)) {
            broken = true;
            return;
        }
        for (size_t i = 0; i < want; ++i) {
            size_t at = node.offset + i;
            if (!covered[at] || node.version > ver[at]) {
                covered[at] = true;
                ver[at] = node.version;
                out[at] = tmp[i];
            }
        }
    };
    if (!scan(itf, ctx, v) || !any || broken)
        return -1;
    return isize;
}

int read_file(const GW_Read_Jffs2_Data_Itf* itf, void* ctx, const char* name, void* buf,
              uint32_t bufsize, uint32_t* file_size)
{
    std::string_view path(name);
    uint32_t ino = kRootIno;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty())
            continue;
        ino = lookup(itf, ctx, ino, part);
        if (ino == 0)
            return 0;
    }
    if (ino == kRootIno)
        return 0; // the root is a directory, not a file
    std::vector<uint8_t> out(bufsize, 0);
    int64_t size = read_inode(itf, ctx, ino, out);
    if (size < 0)
        return 0;
    if (file_size)
        *file_size = uint32_t(size);
    size_t n = std::min<uint64_t>(uint64_t(size), bufsize);
    if (n > size_t(INT32_MAX))
        n = INT32_MAX;
    if (n != 0) // an empty buffer may be a null pointer, and so is an empty vector's data
        std::memcpy(buf, out.data(), n);
    return int(n);
}

} // namespace
} // namespace gw::jffs2

extern "C" int read_jffs2_file(const GW_Read_Jffs2_Data_Itf* itf, void* ctx, const char* name,
                               void* buf, uint32_t bufsize, uint32_t* file_size)
{
    if (file_size)
        *file_size = 0;
    if (!itf || !itf->open || !itf->read || !itf->close || !name || (!buf && bufsize))
        return 0;
    try {
        return gw::jffs2::read_file(itf, ctx, name, buf, bufsize, file_size);
    } catch (...) { // allocation failure: nothing read
        return 0;
    }
}
