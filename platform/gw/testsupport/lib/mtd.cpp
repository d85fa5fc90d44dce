#include "gw_test/mtd.h"

#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

namespace gw::test {

gw_mtd_sim_geometry nand(unsigned blocks, uint32_t erasesize, uint32_t page)
{
    return gw_mtd_sim_geometry{MTD_NANDFLASH, blocks * erasesize, erasesize, page, 64, 0};
}

gw_mtd_sim_geometry nor(unsigned blocks, uint32_t erasesize)
{
    return gw_mtd_sim_geometry{MTD_NORFLASH, blocks * erasesize, erasesize, 1, 0, 0};
}

void add_device(const std::string& path, const gw_mtd_sim_geometry& g)
{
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
    if (gw_mtd_sim_get_geometry(path.c_str(), &g) != 0)
        return {};
    size_t start = size_t{index} * g.erasesize;
    if (start + g.erasesize > all.size())
        return {};
    return all.subspan(start, g.erasesize);
}

void MtdSimTest::SetUp() { gw_mtd_sim_reset(); }

void MtdSimTest::TearDown()
{
    EXPECT_EQ(gw_mtd_sim_open_fds(), 0) << "a simulated device was left open";
    gw_mtd_sim_reset();
}

}  // namespace gw::test
