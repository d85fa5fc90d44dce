// Factory reset of the data partition and image flashing into the update
// partition.
#include <algorithm>
#include <string>
#include <vector>

#include "gw_partition.h"
#include "gw_test/mtd.h"
#include "gw_test/stderr.h"

using namespace gw::test;

namespace {

// gw_flash_image_to_partition is never given a path: it opens this device itself.
const char* update = "/dev/mtd_rootfs_update";
// gw_factory_reset opens this device itself.
const char* data_dev = "/dev/mtd_data";
// 16 KiB erase blocks, so 0x4000 in the messages is block 1 and 0x10000 is block 4.
constexpr uint32_t peb = 16 * 1024;

class Image : public MtdSimTest {};

// The i / peb + 1 term makes each chunk differ: byte 0 of chunk 0 is 1, and byte 0 of chunk 1 is
// (1 + 1 + 212992) mod 256 = 2.
std::vector<uint8_t> image(unsigned blocks)
{
    std::vector<uint8_t> v(size_t{blocks} * peb);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint8_t>(i / peb + 1 + i * 13);
    return v;
}

bool erased(std::span<uint8_t> b)
{
    return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0xFF; });
}

TEST_F(Image, LandsInGoodBlocksAndErasesTheRest)
{
    add_device(update, nand(8, peb));
    // Zeros in every cell stand for an old image, so any block left unerased shows up.
    std::fill(cells(update).begin(), cells(update).end(), 0x00);  // old image everywhere
    gw_mtd_sim_set_bad(update, 1, 1);
    auto img = image(3);
    StderrCapture err;
    ASSERT_EQ(gw_flash_image_to_partition(img.data(), static_cast<uint32_t>(img.size())), 0);
    EXPECT_EQ(count_errors(err.lines(), "gw_flash_image_to_partition", "Pass bad block at 00004000 in /dev/mtd_rootfs_update."),
              1)
        << err.text();
    // Block 1 is bad, so the three chunks go to blocks 0, 2 and 3.
    const unsigned where[] = {0, 2, 3};
    for (unsigned c = 0; c < 3; ++c)
        EXPECT_TRUE(std::equal(img.begin() + c * peb, img.begin() + (c + 1) * peb, block(update, where[c]).begin()))
            << "chunk " << c;
    // Each block after the image is erased exactly once, and the bad block is never erased.
    for (unsigned b = 4; b < 8; ++b) {
        EXPECT_TRUE(erased(block(update, b))) << "block " << b;
        EXPECT_EQ(gw_mtd_sim_erase_count(update, b), 1u);
    }
    EXPECT_EQ(gw_mtd_sim_erase_count(update, 1), 0u);
}

TEST_F(Image, LengthsRefusedBeforeAnythingIsErased)
{
    add_device(update, nor(4, peb));
    auto img = image(5);
    const struct {
        uint32_t len;
        int result;
        const char* line;
    } cases[] = {
        {peb + 1, 1, "Image size (16385 bytes) is not a multiple of erase block size."},
        {0, 1, "Image size (0 bytes) is not a multiple of erase block size."},
        {5 * peb, -1, "Image size (81920 bytes) is larger than partition /dev/mtd_rootfs_update (65536 bytes)."},
    };
    for (const auto& c : cases) {
        StderrCapture err;
        EXPECT_EQ(gw_flash_image_to_partition(img.data(), c.len), c.result);
        EXPECT_EQ(count_errors(err.lines(), "gw_flash_image_to_partition", c.line), 1) << err.text();
        EXPECT_EQ(gw_mtd_sim_mutations(), 0u);
    }
    // A null image is refused.
    EXPECT_EQ(gw_flash_image_to_partition(nullptr, peb), -1);
}

TEST_F(Image, FailedBlockPassesItsChunkOn)
{
    add_device(update, nor(4, peb));
    // A block that fails to write does not end the flash: its chunk moves on to the next block, so
    // chunk 0 lands in block 1 and chunk 1 in block 2.
    gw_mtd_sim_set_faults(update, 0, GW_MTD_SIM_FAULT_WRITE);
    auto img = image(2);
    StderrCapture err;
    ASSERT_EQ(gw_flash_image_to_partition(img.data(), static_cast<uint32_t>(img.size())), 0);
    ASSERT_GE(err.lines().size(), 2u);
    // The message starts with a line break right after the prefix.
    EXPECT_TRUE(is_error(err.lines()[0], "gw_flash_image_to_partition", "")) << err.text();
    EXPECT_EQ(err.lines()[1], "Could not write data (16384 bytes) to block at 00000000 of /dev/mtd_rootfs_update.");
    EXPECT_TRUE(std::equal(img.begin(), img.begin() + peb, block(update, 1).begin()));
    EXPECT_TRUE(std::equal(img.begin() + peb, img.end(), block(update, 2).begin()));
}

TEST_F(Image, Failures)
{
    {
        StderrCapture err;
        auto img = image(1);
        // No device has been added yet, so the open fails.
        EXPECT_EQ(gw_flash_image_to_partition(img.data(), peb), -1);
        EXPECT_EQ(count_errors(err.lines(), "gw_flash_image_to_partition", "Can't open /dev/mtd_rootfs_update for writing"), 1);
    }
    add_device(update, nand(4, peb));
    auto img = image(3);
    {
        // Too many bad blocks for the image.
        gw_mtd_sim_set_bad(update, 0, 1);
        // With blocks 0 and 2 bad only two good blocks remain for three chunks, which is fatal.
        gw_mtd_sim_set_bad(update, 2, 1);
        StderrCapture err;
        EXPECT_EQ(gw_flash_image_to_partition(img.data(), static_cast<uint32_t>(img.size())), -1);
        EXPECT_EQ(count_errors(err.lines(), "gw_flash_image_to_partition", "Could not write image fully, FATAL"), 1);
        EXPECT_EQ(count_errors(err.lines(), "gw_flash_image_to_partition", "Could not flash image."), 1);
        gw_mtd_sim_set_bad(update, 0, 0);
        gw_mtd_sim_set_bad(update, 2, 0);
    }
    {
        // A tail block that will not erase keeps the old image's data.
        gw_mtd_sim_set_faults(update, 3, GW_MTD_SIM_FAULT_ERASE);
        StderrCapture err;
        EXPECT_EQ(gw_flash_image_to_partition(img.data(), static_cast<uint32_t>(img.size())), -1);
        EXPECT_EQ(count_errors(err.lines(), "gw_flash_image_to_partition", "Could not flash image."), 1) << err.text();
    }
    {
        // Opening a read-only device for writing fails.
        gw_mtd_sim_set_read_only(update, 1);
        StderrCapture err;
        EXPECT_EQ(gw_flash_image_to_partition(img.data(), static_cast<uint32_t>(img.size())), -1);
    }
}

TEST_F(Image, FactoryResetErasesEveryGoodBlockOnce)
{
    add_device(data_dev, nand(6, peb));
    std::fill(cells(data_dev).begin(), cells(data_dev).end(), 0x00);
    gw_mtd_sim_set_bad(data_dev, 1, 1);
    // Block 1 is bad and block 4 fails its query; both are skipped with a message and the reset
    // still returns 0.
    gw_mtd_sim_set_faults(data_dev, 4, GW_MTD_SIM_FAULT_BADQUERY);
    StderrCapture err;
    EXPECT_EQ(gw_factory_reset(), 0);
    EXPECT_EQ(count_errors(err.lines(), "gw_erase_partition", "Pass bad block at 00004000 in /dev/mtd_data."), 1)
        << err.text();
    EXPECT_EQ(count_errors(err.lines(), "gw_erase_partition",
                           "Could not read bad block flag for bloc at 00010000 in /dev/mtd_data."),
              1);
    // Every other block is erased exactly once.
    for (unsigned b : {0u, 2u, 3u, 5u}) {
        EXPECT_EQ(gw_mtd_sim_erase_count(data_dev, b), 1u) << b;
        EXPECT_TRUE(erased(block(data_dev, b)));
    }
    EXPECT_EQ(gw_mtd_sim_erase_count(data_dev, 1) + gw_mtd_sim_erase_count(data_dev, 4), 0u);
}

TEST_F(Image, FactoryResetFailures)
{
    {
        StderrCapture err;
        EXPECT_EQ(gw_factory_reset(), -1);
        EXPECT_EQ(count_errors(err.lines(), "gw_erase_partition", "Can't open /dev/mtd_data for writing."), 1);
    }
    // A plain file opens read-only only, so the reset cannot open it for writing.
    ASSERT_EQ(gw_mtd_sim_add_file(data_dev, "x", 1), 0);
    {
        // A plain file opens read-only only.
        StderrCapture err;
        EXPECT_EQ(gw_factory_reset(), -1);
    }
    // The file is removed so that a NOR device can be added under the same path.
    gw_mtd_sim_remove(data_dev);
    add_device(data_dev, nor(3, peb));
    gw_mtd_sim_set_faults(data_dev, 1, GW_MTD_SIM_FAULT_ERASE);
    StderrCapture err;
    EXPECT_EQ(gw_factory_reset(), -1) << "an erase that failed is not a reset";
    EXPECT_EQ(count_errors(err.lines(), "gw_erase_partition", "Could not erase block at 00004000 in /dev/mtd_data."), 1)
        << err.text();
    // The failed erase of block 1 does not stop the loop: block 2 is still erased, although the
    // call returns -1.
    EXPECT_EQ(gw_mtd_sim_erase_count(data_dev, 2), 1u);
}

}  // namespace
