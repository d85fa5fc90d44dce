/*
 * Checks gw_init_partition against the simulated MTD layer: the geometry and usable size it
 * derives, and the erase command and type it settles from gw_type. It also checks the single error
 * line and closed descriptor on each failure, and the refusal of null input. The last test shows
 * that a descriptor never passed through gw_init_partition gets -1 from every partition read and
 * write before any simulator call. Each case builds a fresh GW_Partition with only the fields it
 * tests set.
 */
#include <fcntl.h>

#include <vector>

#include "gw_mtd.h"
#include "gw_partition.h"
#include "gw_test/mtd.h"
#include "gw_test/stderr.h"

using namespace gw::test;

namespace {

const char* dev = "/dev/mtd_rip_rw";

class PartitionInit : public MtdSimTest {};

struct GeometryCase {
    gw_mtd_sim_geometry geo;
    unsigned page_size, nb_pebs, bbp, usable_size;
};

TEST_F(PartitionInit, GeometryAndUsableSize)
{
    // Cases with bbp 4 expect 96 % of the size floored to whole KiB, the others the whole size:
    // nand(3, 16 KiB, 512) is 48 KiB, 96 % of that is 46.08 KiB, so 46 KiB.
    const GeometryCase cases[] = {
        // 96 % of 65536 KiB is 62914.56 KiB, floored to whole KiB.
        {nand(512), 2048, 512, 4, 62914u * 1024},
        {nor(16), 1, 16, 0, 16u * 64 * 1024},
        {gw_mtd_sim_geometry{MTD_MLCNANDFLASH, 8 * 128 * 1024, 128 * 1024, 4096, 128, 0}, 4096, 8, 0, 1024u * 1024},
        {nand(3, 16 * 1024, 512), 512, 3, 4, 46u * 1024},
    };
    for (const auto& c : cases) {
        gw_mtd_sim_reset();
        add_device(dev, c.geo);
        GW_Partition p{};
        p.dev_name = dev;
        // Passing -1 makes the call open dev itself, and the descriptor count below then shows it
        // closed it again.
        ASSERT_EQ(gw_init_partition(&p, -1), 0);
        EXPECT_EQ(p.size, c.geo.size);
        EXPECT_EQ(p.peb_size, c.geo.erasesize);
        EXPECT_EQ(p.page_size, c.page_size);
        EXPECT_EQ(p.nb_pebs, c.nb_pebs);
        EXPECT_EQ(static_cast<unsigned>(p.bbp), c.bbp);
        EXPECT_EQ(p.usable_size, c.usable_size);
        EXPECT_EQ(gw_mtd_sim_open_fds(), 0) << "the descriptor the call opened is closed";
    }
}

TEST_F(PartitionInit, EraseCommandByRecordType)
{
    add_device(dev, nor(2));
    // Types 7 and 8 are rewritten to 6, while 6 itself, 0 and 9 get erase_cmd -1 and keep their
    // type.
    const struct {
        int type, erase_cmd, type_after;
    } cases[] = {{3, 0, 3}, {4, 1, 4}, {5, 2, 5}, {7, 3, 6}, {8, 4, 6}, {0, -1, 0}, {6, -1, 6}, {9, -1, 9}};
    // One descriptor serves every case, so eight calls must leave exactly that one open.
    Fd fd(dev, O_RDONLY);
    for (const auto& c : cases) {
        GW_Partition p{};
        p.dev_name = dev;
        p.gw_type = c.type;
        ASSERT_EQ(gw_init_partition(&p, fd.get()), 0);
        EXPECT_EQ(p.erase_cmd, c.erase_cmd) << "type " << c.type;
        EXPECT_EQ(p.gw_type, c.type_after) << "type " << c.type;
    }
    EXPECT_EQ(gw_mtd_sim_open_fds(), 1) << "a caller's descriptor stays open";
}

TEST_F(PartitionInit, FailuresPrintTheirLineAndCloseWhatTheyOpened)
{
    // A one-byte regular file opens but fails the memory-information query, unlike the missing
    // path, which fails at open.
    ASSERT_EQ(gw_mtd_sim_add_file("/dev/mtd_plain", "x", 1), 0);
    ASSERT_EQ(gw_mtd_sim_add_passthrough("/dev/null"), 0);
    const struct {
        const char* path;
        const char* message;
    } cases[] = {
        {"/dev/mtd_missing", "Could not open /dev/mtd_missing"},
        {"/dev/mtd_plain", "Could not read memory information for device /dev/mtd_plain"},
        // The real ioctl on a device that is not MTD.
        {"/dev/null", "Could not read memory information for device /dev/null"},
    };
    for (const auto& c : cases) {
        GW_Partition p{};
        p.dev_name = c.path;
        StderrCapture err;
        EXPECT_EQ(gw_init_partition(&p, -1), -1);
        EXPECT_EQ(err.lines().size(), 1u);
        EXPECT_EQ(count_errors(err.lines(), "gw_init_partition", c.message), 1) << err.text();
        // nb_pebs stays 0, the value of a descriptor that was never measured.
        EXPECT_EQ(p.nb_pebs, 0u);
        EXPECT_EQ(gw_mtd_sim_open_fds(), 0);
    }
}

TEST_F(PartitionInit, NullArgumentsAreRefused)
{
    EXPECT_EQ(gw_init_partition(nullptr, -1), -1);
    GW_Partition noname{};
    // A zeroed descriptor has a null dev_name and is refused the same way.
    EXPECT_EQ(gw_init_partition(&noname, -1), -1);
}

TEST_F(PartitionInit, UninitialisedDescriptorTouchesNoDevice)
{
    add_device(dev, nor(4));
    Fd fd(dev, O_RDWR);
    // Record fields are set but the geometry stays zero, because gw_init_partition is never
    // called.
    GW_Partition p{};
    p.dev_name = dev;
    p.gw_type = 4;
    p.gw_version = 1;
    p.gw_size = 1024;
    p.gw_csum = 1020;
    std::vector<uint8_t> buf(1024, 0);
    const unsigned long before = gw_mtd_sim_calls();
    EXPECT_EQ(gw_write_buffer_partition(&p, buf.data(), 1024, fd.get()), -1);
    EXPECT_EQ(gw_write_buffer_partition_offset(&p, 0, buf.data(), 1024, fd.get()), -1);
    EXPECT_EQ(gw_read_buffer_partition(&p, buf.data(), 1024, fd.get()), -1);
    EXPECT_EQ(gw_read_buffer_partition_offset(&p, 0, buf.data(), 1024, fd.get()), -1);
    EXPECT_EQ(gw_write_struct_partition(&p, buf.data(), fd.get()), -1);
    EXPECT_EQ(gw_read_struct_partition(&p, 0xFF, buf.data(), fd.get()), -1);
    // No call reached the simulator, so the refusal comes before any device access.
    EXPECT_EQ(gw_mtd_sim_calls(), before);
}

}  // namespace
