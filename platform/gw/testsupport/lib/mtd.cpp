/*
 * Builds simulated flash devices and their contents for tests. nand and nor turn a block count
 * into a geometry and add_device registers it. cells and block give writable views of the
 * simulator's bytes, which put and set_boot_options fill directly, bypassing the device calls. Fd
 * opens through the library, so MtdSimTest's TearDown can check every descriptor was closed.
 */
#include "gw_test/mtd.h"

#include <algorithm>

#include "gw_crc.h"
#include "gw_mtd.h"

#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

namespace gw::test {

gw_mtd_sim_geometry nand(unsigned blocks, uint32_t erasesize, uint32_t page)
{
    // The size is blocks times erasesize, e.g. 4 blocks of 128 KiB give 0x80000.
    return gw_mtd_sim_geometry{MTD_NANDFLASH, blocks * erasesize, erasesize, page, 64, 0};
}

gw_mtd_sim_geometry nor(unsigned blocks, uint32_t erasesize)
{
    return gw_mtd_sim_geometry{MTD_NORFLASH, blocks * erasesize, erasesize, 1, 0, 0};
}

void add_device(const std::string& path, const gw_mtd_sim_geometry& g)
{
    // A failed ASSERT returns only from this helper; the calling test carries on.
    ASSERT_EQ(gw_mtd_sim_add(path.c_str(), &g), 0) << path;
}

std::span<uint8_t> cells(const std::string& path)
{
    size_t n = 0;
    uint8_t* p = gw_mtd_sim_data(path.c_str(), &n);
    return p ? std::span<uint8_t>(p, n) : std::span<uint8_t>();
}

std::span<uint8_t> block(const std::string& path, unsigned index)
{
    gw_mtd_sim_geometry g{};
    auto all = cells(path);
    // An unknown path gives an empty span here as well as from cells.
    if (gw_mtd_sim_get_geometry(path.c_str(), &g) != 0)
        return {};
    // Computed in size_t; e.g. index 2 of a 2-block device ends past the cells and gives an empty
    // span.
    size_t start = size_t{index} * g.erasesize;
    if (start + g.erasesize > all.size())
        return {};
    return all.subspan(start, g.erasesize);
}

Fd::Fd(const std::string& path, int flags) : fd_(gw_mtd_open(path.c_str(), flags)) {}

Fd::~Fd()
{
    if (fd_ >= 0)
        gw_mtd_close(fd_);
}

std::vector<uint8_t> record(uint32_t size, uint32_t csum, uint8_t type, uint8_t version, uint8_t seed)
{
    std::vector<uint8_t> r(size, 0);
    r[0] = type;
    r[1] = version;
    for (uint32_t i = 4; i < csum; ++i)
        r[i] = static_cast<uint8_t>(seed + i);
    // The CRC covers bytes 0 to csum-1 and goes little-endian into the four bytes at csum, so size
    // must be at least csum+4; byte i holds seed+i modulo 256.
    uint32_t crc = getcrc32(r.data(), csum, 0);
    for (int k = 0; k < 4; ++k)
        r[csum + k] = static_cast<uint8_t>(crc >> (8 * k));
    return r;
}

void put(const std::string& path, unsigned index, std::span<const uint8_t> bytes)
{
    auto b = block(path, index);
    ASSERT_GE(b.size(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), b.begin());
}

void set_boot_options(int32_t boot_index, int32_t splash_index)
{
    const char* dev = "/dev/mtd_boot_opt";
    // Removing first lets a test call this again to replace the device.
    gw_mtd_sim_remove(dev);
    add_device(dev, nor(2));
    // Both indexes are stored little-endian at offsets 4 and 8, with the CRC of the first 1020
    // bytes at 1020.
    std::vector<uint8_t> r(1024, 0);
    r[0] = 5;
    r[1] = 1;
    for (int k = 0; k < 4; ++k) {
        r[4 + k] = static_cast<uint8_t>(uint32_t(boot_index) >> (8 * k));
        r[8 + k] = static_cast<uint8_t>(uint32_t(splash_index) >> (8 * k));
    }
    uint32_t crc = getcrc32(r.data(), 1020, 0);
    for (int k = 0; k < 4; ++k)
        r[1020 + k] = static_cast<uint8_t>(crc >> (8 * k));
    put(dev, 0, r);
    put(dev, 1, r);
}

void MtdSimTest::SetUp() { gw_mtd_sim_reset(); }

void MtdSimTest::TearDown()
{
    EXPECT_EQ(gw_mtd_sim_open_fds(), 0) << "a simulated device was left open";
    gw_mtd_sim_reset();
}

}  // namespace gw::test
