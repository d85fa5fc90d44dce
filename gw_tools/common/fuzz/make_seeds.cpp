// Writes the seed corpus of fuzz_image_check into a directory: valid images
// for the fuzz board (own JFFS2 writer, and mkfs.jffs2 with zlib) and a
// valid splash screen.
#include "fuzz_board.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

bool save(const std::string& path, const gw::test::Bytes& b)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return bool(out);
}

gw::test::Bytes pattern(size_t n, uint8_t seed)
{
    gw::test::Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7 + (i >> 5));
    return b;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    try {
        auto spec = gw::fuzz::image_spec();
        spec.rootfs = {{"bin/app", pattern(3000, 1)}, {"etc/version", {'2'}}};
        bool ok = save(dir + "/image_own_writer", gw::test::build_image(spec).bytes);
        spec.mkfs = true;
        spec.mkfs_options = "-x rtime"; // zlib nodes
        ok = save(dir + "/image_mkfs_zlib", gw::test::build_image(spec).bytes) && ok;
        ok = save(dir + "/splash", gw::test::splash_record("splash-1.0", pattern(200, 3))) && ok;
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
