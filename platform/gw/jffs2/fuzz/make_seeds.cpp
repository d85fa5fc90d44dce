// Writes the seed corpus of fuzz_jffs2_reader into a directory. Each seed is
// one byte (the buffer size in units of 17 bytes) followed by a JFFS2 area:
// images of our own node writer (every node type and compressor the reader
// knows, several versions, deleted names, a sub-directory) and of
// mkfs.jffs2 with its default compressors, zlib only, rtime only and none.
#include "jffs2_writer.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using gw::test::Jffs2Writer;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kErase = 8192;

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + (i % 61) * 3 + (i >> 7));
    return b;
}

bool save(const std::string& path, uint8_t units, const Bytes& area)
{
    std::ofstream out(path, std::ios::binary);
    out.put(char(units));
    out.write(reinterpret_cast<const char*>(area.data()), std::streamsize(area.size()));
    return bool(out);
}

// Only what the nodes take, not whole erase blocks: the fuzzer mutates less.
Bytes trimmed(Bytes img)
{
    while (!img.empty() && img.back() == 0xFF)
        img.pop_back();
    while (img.size() % 4)
        img.push_back(0xFF);
    return img;
}

Bytes own_images(int which)
{
    Jffs2Writer w(kErase);
    switch (which) {
    case 0: // the two upgrade records, plain
        w.file(2, "gw.sig", pattern(2048, 1));
        w.file(3, "gw.hdr", pattern(1024, 2));
        break;
    case 1: { // compressed nodes: zlib, rtime, zero; a file in a directory
        Bytes text = pattern(1500, 5);
        w.dirent(1, 2, 1, "gw.sig");
        w.inode(2, 1, 0, uint32_t(text.size()), 2048, 6, gw::test::zlib_compress(text));
        w.inode(2, 2, 1500, 548, 2048, 1, {});
        w.dirent(1, 3, 1, "a", 4);
        w.dirent(3, 4, 1, "b");
        Bytes rt = pattern(700, 9);
        w.inode(4, 1, 0, uint32_t(rt.size()), 700, 2, gw::test::rtime_compress(rt));
        break;
    }
    case 2: // versions: a newer node overwrites part, a newer dirent renames,
            // a deleted name
        w.file(2, "gw.hdr", pattern(1024, 3));
        w.data(2, 5, 100, pattern(50, 4), 1024);
        w.dirent(1, 3, 1, "gw.sig");
        w.data(3, 1, 0, pattern(2048, 6), 2048);
        w.dirent(1, 0, 2, "gw.sig");
        w.dirent(1, 3, 3, "a");
        break;
    default: // damaged checksums beside good nodes, nodes across a block end
        w.file(2, "gw.sig", pattern(300, 7));
        w.dirent(1, 3, 1, "gw.hdr", 8, {true, false, false});
        w.data(3, 1, 0, pattern(64, 8), 64, {false, true, false});
        w.data(2, 2, 0, pattern(40, 9), 300, {false, false, true});
        w.next_block();
        w.file(4, "a", pattern(16, 10));
        break;
    }
    return trimmed(w.image());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // 121 * 17 = 2057 holds gw.sig whole, 61 * 17 = 1037 gw.hdr; 0 is an empty buffer.
    const uint8_t units[] = {121, 61, 3, 0};
    bool ok = true;
    try {
        for (int i = 0; i < 4; ++i)
            ok = save(dir + "/own_" + std::to_string(i), units[i], own_images(i)) && ok;
        const std::map<std::string, Bytes> files{
            {"gw.sig", pattern(2048, 11)}, {"gw.hdr", pattern(1024, 12)}, {"a/b", Bytes(3000, 'b')}};
        const struct {
            const char* name;
            const char* options;
        } mkfs[] = {{"mkfs_default", ""},
                    {"mkfs_zlib", "-x rtime"},
                    {"mkfs_rtime", "-x zlib"},
                    {"mkfs_none", "-m none"}};
        uint8_t u = 121;
        for (const auto& m : mkfs) {
            ok = save(dir + "/" + m.name, u, trimmed(gw::test::mkfs_jffs2(files, kErase, m.options))) && ok;
            u = u == 121 ? 61 : 121;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return ok ? 0 : 1;
}
