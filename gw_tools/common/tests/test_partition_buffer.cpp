// Raw buffers across erase blocks.
#include <fcntl.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "gw_mtd.h"
#include "gw_partition.h"
#include "gw_test/mtd.h"
#include "gw_test/stderr.h"

using namespace gw::test;

namespace {

// make() registers the simulated device under this path; part refers to it.
const char* dev = "/dev/mtd_splash1";

// Each test calls make() first: it adds the device with the requested geometry and initialises
// part as type 6, version 1 on it, and part is value-initialised so that unset fields start at
// zero.
class Buffers : public MtdSimTest {
protected:
    void make(const gw_mtd_sim_geometry& g)
    {
        add_device(dev, g);
        part.dev_name = dev;
        part.gw_type = 6;
        part.gw_version = 1;
        // ASSERT inside a helper only returns from make(); the calling test carries on after a
        // failure here.
        ASSERT_EQ(gw_init_partition(&part, -1), 0);
    }
    GW_Partition part{};
};

// Each byte mixes its index, the seed and i >> 8, so the 256-byte cycle shifts: with seed 6, byte
// 0 is 6 and byte 256 is (7936 + 6 + 1) mod 256 = 7, so a chunk stored at the wrong offset does
// not compare equal.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
    return v;
}

TEST_F(Buffers, NorWritesConsecutiveChunksAndLeavesTheCallersBuffer)
{
    make(nor(8, 4096));
    // 14336 bytes fill three full 4096-byte blocks and half of a fourth; bytes 0 and 1 are set to
    // the partition's type and version, which the read at the end checks against part.
    auto data = pattern(4096 * 3 + 2048, 6);
    data[0] = 6;
    data[1] = 1;
    const auto copy = data;
    {
        Fd fd(dev, O_WRONLY);
        ASSERT_EQ(gw_write_buffer_partition(&part, data.data(), static_cast<uint32_t>(data.size()), fd.get()), 0);
    }
    // The write must leave the caller's buffer unchanged.
    EXPECT_EQ(data, copy);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), cells(dev).begin()));
    // The rest of block 3 stays 0xFF: unlike on NAND, the last NOR chunk is not padded.
    EXPECT_TRUE(std::all_of(cells(dev).begin() + data.size(), cells(dev).end(), [](uint8_t c) { return c == 0xFF; }));
    // Each of the four blocks holding data is written exactly once, and block 4, which the data
    // does not reach, is never erased.
    for (unsigned b = 0; b < 4; ++b)
        EXPECT_EQ(gw_mtd_sim_write_count(dev, b), 1u);
    EXPECT_EQ(gw_mtd_sim_erase_count(dev, 4), 0u);
    std::vector<uint8_t> back(data.size());
    Fd fd(dev, O_RDONLY);
    ASSERT_EQ(gw_read_buffer_partition(&part, back.data(), static_cast<uint32_t>(back.size()), fd.get()), 0);
    EXPECT_EQ(back, data);
}

TEST_F(Buffers, NandRoundTripAcrossABadBlockAtAnOffset)
{
    // Eight 16 KiB NAND blocks with 2048-byte pages; block 3 is bad.
    make(nand(8, 16 * 1024, 2048));
    gw_mtd_sim_set_bad(dev, 3, 1);
    // With an offset of two blocks, 33768 bytes go to block 2, to block 4 after skipping bad block
    // 3, and their last 1000 bytes to block 5; the reader skips block 3 the same way, so the round
    // trip matches.
    auto data = pattern(16 * 1024 * 2 + 1000, 3);
    const uint32_t off = 2 * 16 * 1024;
    {
        Fd fd(dev, O_RDWR);
        ASSERT_EQ(gw_write_buffer_partition_offset(&part, off, data.data(), static_cast<uint32_t>(data.size()), fd.get()),
                  0);
    }
    EXPECT_EQ(gw_mtd_sim_erase_count(dev, 3) + gw_mtd_sim_write_count(dev, 3), 0u) << "bad block left alone";
    auto b5 = block(dev, 5);
    EXPECT_TRUE(std::equal(data.end() - 1000, data.end(), b5.begin()));
    // The 1000-byte tail is padded with zeros up to the 2048-byte page boundary, and the rest of
    // block 5 stays erased.
    EXPECT_TRUE(std::all_of(b5.begin() + 1000, b5.begin() + 2048, [](uint8_t c) { return c == 0; }))
        << "the last chunk is padded to a page with zeros";
    EXPECT_TRUE(std::all_of(b5.begin() + 2048, b5.end(), [](uint8_t c) { return c == 0xFF; }));
    std::vector<uint8_t> back(data.size());
    Fd fd(dev, O_RDONLY);
    ASSERT_EQ(gw_read_buffer_partition_offset(&part, off, back.data(), static_cast<uint32_t>(back.size()), fd.get()), 0);
    EXPECT_EQ(back, data);
}

// An offset of 100 is not a multiple of 4096, so the write and the read both refuse before
// touching the device and print a two-line message.
TEST_F(Buffers, UnalignedOffsetIsRefused)
{
    make(nor(4, 4096));
    std::vector<uint8_t> buf(100);
    Fd fd(dev, O_RDWR);
    for (bool writing : {true, false}) {
        StderrCapture err;
        int rc = writing ? gw_write_buffer_partition_offset(&part, 100, buf.data(), 100, fd.get())
                         : gw_read_buffer_partition_offset(&part, 100, buf.data(), 100, fd.get());
        EXPECT_EQ(rc, -1);
        ASSERT_EQ(err.lines().size(), 2u) << "the message ends with an empty line";
        EXPECT_TRUE(is_error(err.lines()[0], writing ? "gw_write_buffer_partition_offset" : "gw_read_buffer_partition_offset",
                             "Offset must be a multiple of block size (4096)"))
            << err.text();
    }
    // Block 0 was never written by the refused call.
    EXPECT_EQ(gw_mtd_sim_write_count(dev, 0), 0u);
}

TEST_F(Buffers, LongerThanThePartitionFillsEveryBlockAndFails)
{
    make(nor(4, 4096));
    // Five blocks of data for a four-block partition: the first 16384 bytes are written, the call
    // returns -1, and the message reports 16384 of 20480.
    auto data = pattern(5 * 4096);
    Fd fd(dev, O_RDWR);
    StderrCapture err;
    EXPECT_EQ(gw_write_buffer_partition(&part, data.data(), 5 * 4096, fd.get()), -1);
    EXPECT_EQ(count_errors(err.lines(), "gw_write_buffer_partition", "Could write only 16384 bytes out of 20480 to /dev/mtd_splash1."),
              1)
        << err.text();
    // Every cell of the device compares equal to the first 16384 bytes of the data.
    EXPECT_TRUE(std::equal(cells(dev).begin(), cells(dev).end(), data.begin()));
}

// A block that fails without being marked bad ends the call: moving the data
// on would put it where no reader looks.
TEST_F(Buffers, FailuresOnGoodBlocksDoNotShiftTheData)
{
    // Each case puts one fault on block 1: the write stops after block 0 (4096 of 12288 bytes) and
    // never writes block 2.
    const struct {
        const char* what;
        unsigned faults;
        bool old_content;  // block 1 holds data that an erase failure leaves behind
    } cases[] = {
        {"write error", GW_MTD_SIM_FAULT_WRITE, false},
        {"erase error", GW_MTD_SIM_FAULT_ERASE, true},
        {"seek lands elsewhere", GW_MTD_SIM_FAULT_SEEK, false},
        {"read back differs", GW_MTD_SIM_FAULT_ECC, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same path and faults are set up again for each case, so the simulator is cleared
        // first.
        gw_mtd_sim_reset();
        make(nor(4, 4096));
        if (c.old_content)
            std::fill(block(dev, 1).begin(), block(dev, 1).end(), 0x0F);
        gw_mtd_sim_set_faults(dev, 1, c.faults);
        auto data = pattern(3 * 4096);
        Fd fd(dev, O_RDWR);
        StderrCapture err;
        EXPECT_EQ(gw_write_buffer_partition(&part, data.data(), 3 * 4096, fd.get()), -1);
        EXPECT_EQ(count_errors(err.lines(), "gw_write_buffer_partition", "Could not write data (4096 bytes) to block 1 of /dev/mtd_splash1."),
                  1)
            << err.text();
        EXPECT_EQ(count_errors(err.lines(), "gw_write_buffer_partition", "Could write only 4096 bytes out of 12288 to /dev/mtd_splash1."),
                  1);
        // No write reached block 2, so the data was not moved on past the failed block.
        EXPECT_EQ(gw_mtd_sim_write_count(dev, 2), 0u);
    }
}

TEST_F(Buffers, ReadFailures)
{
    make(nor(4, 4096));
    auto data = pattern(3 * 4096);
    // The header bytes match part's type and version so that the final read is accepted.
    data[0] = 6;
    data[1] = 1;
    // The data is put straight into the device cells, bypassing the write path.
    std::copy(data.begin(), data.end(), cells(dev).begin());
    std::vector<uint8_t> back(data.size());
    Fd fd(dev, O_RDONLY);
    {
        gw_mtd_sim_set_faults(dev, 1, GW_MTD_SIM_FAULT_READ);
        StderrCapture err;
        EXPECT_EQ(gw_read_buffer_partition(&part, back.data(), 3 * 4096, fd.get()), -1);
        // The errors are printed from gw_read_buffer_partition_offset, which the plain read runs
        // through.
        EXPECT_EQ(count_errors(err.lines(), "gw_read_buffer_partition_offset",
                               "Reading 4096 bytes from block 1 in /dev/mtd_splash1 failed"),
                  1)
            << err.text();
        EXPECT_EQ(count_errors(err.lines(), "gw_read_buffer_partition_offset",
                               "Could read only 4096 bytes out of 12288 from /dev/mtd_splash1."),
                  1);
        // The fault is cleared so the next case starts from a clean device.
        gw_mtd_sim_set_faults(dev, 1, 0);
    }
    {
        gw_mtd_sim_set_faults(dev, 1, GW_MTD_SIM_FAULT_SEEK);
        StderrCapture err;
        EXPECT_EQ(gw_read_buffer_partition(&part, back.data(), 3 * 4096, fd.get()), -1);
        EXPECT_EQ(count_errors(err.lines(), "gw_read_buffer_partition_offset",
                               "Setting offset to 4096 in /dev/mtd_splash1 failed."),
                  1)
            << err.text();
        gw_mtd_sim_set_faults(dev, 1, 0);
    }
    {
        // part now expects version 2 while the buffer's header still says 1, and the message shows
        // both pairs.
        part.gw_version = 2;
        StderrCapture err;
        EXPECT_EQ(gw_read_buffer_partition(&part, back.data(), 3 * 4096, fd.get()), -1);
        EXPECT_EQ(count_errors(err.lines(), "gw_read_buffer_partition",
                               "Invalid type and/or version, expected (6,2), found (6,1)"),
                  1)
            << err.text();
        part.gw_version = 1;
    }
    // With every fault cleared the same descriptor reads the data back, so the earlier failures
    // left nothing behind.
    EXPECT_EQ(gw_read_buffer_partition(&part, back.data(), 3 * 4096, fd.get()), 0);
    EXPECT_EQ(back, data);
}

TEST_F(Buffers, NandBadBlockQueryFailureSkipsTheBlockBothWays)
{
    make(nand(4, 16 * 1024, 2048));
    // When the bad-block query for block 0 fails, the writer logs an error, skips the block and
    // still succeeds, so the data lands in block 1.
    gw_mtd_sim_set_faults(dev, 0, GW_MTD_SIM_FAULT_BADQUERY);
    auto data = pattern(16 * 1024);
    {
        Fd fd(dev, O_RDWR);
        StderrCapture err;
        ASSERT_EQ(gw_write_buffer_partition(&part, data.data(), 16 * 1024, fd.get()), 0);
        EXPECT_EQ(count_errors(err.lines(), "gw_write_buffer_partition", "Could not read bad block flag for bloc 0 in /dev/mtd_splash1."),
                  1);
    }
    EXPECT_TRUE(std::equal(data.begin(), data.end(), block(dev, 1).begin()));
    std::vector<uint8_t> back(data.size());
    Fd fd(dev, O_RDONLY);
    StderrCapture err;
    // The reader skips block 0 the same way, so a read at offset 0 returns the data written to
    // block 1.
    ASSERT_EQ(gw_read_buffer_partition_offset(&part, 0, back.data(), 16 * 1024, fd.get()), 0);
    EXPECT_EQ(back, data);
}

}  // namespace
