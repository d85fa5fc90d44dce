// The simulator is the oracle of every flash test: check that it behaves like
// the kernel's MTD character driver where the library relies on it.
#include <errno.h>
#include <fcntl.h>

#include <vector>

#include "gw_mtd.h"
#include "gw_test/mtd.h"

using namespace gw::test;

namespace {

// Every test registers its simulated device under this path with add_device before it opens it.
const char* dev = "/dev/mtd_test";

// The fixture adds nothing to MtdSimTest and only gives these tests their own suite name.
class MtdSim : public MtdSimTest {};

// MEMERASE takes byte offsets, not block numbers, so erasing block 0 of a 128 KiB NAND is
// erase(fd, 0, 128 * 1024); the ioctl's 0, or -1 with errno set, is passed straight back.
int erase(int fd, uint32_t start, uint32_t len)
{
    erase_info_user e{start, len};
    return gw_mtd_ioctl(fd, MEMERASE, &e);
}

// MEMGETBADBLOCK takes a pointer to a loff_t byte offset, so the offset is copied into one; the
// tests below expect 0 for a good block, 1 for a bad one and -1 with errno on failure.
int badblock(int fd, int64_t off)
{
    loff_t o = off;
    return gw_mtd_ioctl(fd, MEMGETBADBLOCK, &o);
}

// A read-only device still opens with O_RDONLY; only a request for write access is refused, with
// EACCES, while an unknown path gives ENOENT.
TEST_F(MtdSim, OpenRefusesUnknownPathsAndWritesToReadOnlyDevices)
{
    auto g = nand(4);
    g.read_only = 1;
    add_device(dev, g);
    // Cleared so that the ENOENT check below can only see the value set by the failed open.
    errno = 0;
    EXPECT_EQ(gw_mtd_open("/dev/mtd_missing", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(gw_mtd_open(dev, O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
    Fd fd(dev, O_RDONLY);
    EXPECT_GE(fd.get(), 0);
    mtd_info_user info{};
    ASSERT_EQ(gw_mtd_ioctl(fd.get(), MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_NANDFLASH);
    // nand(4) yields four 128 KiB erase blocks with 2048-byte pages, so the size is 4 * 131072 =
    // 524288 bytes; with read_only set, flags is expected to be 0.
    EXPECT_EQ(info.size, 4u * 128 * 1024);
    EXPECT_EQ(info.writesize, 2048u);
    EXPECT_EQ(info.flags, 0u);
}

// On NAND a write must start on a page boundary (offset 100 fails) and cover whole pages (1000
// bytes fails), and a page that was programmed once gives EIO until its block is erased.
TEST_F(MtdSim, NandWritesArePageAlignedAndProgramOnlyErasedPages)
{
    add_device(dev, nand(4));
    Fd fd(dev, O_RDWR);
    std::vector<uint8_t> page(2048, 0x5A);
    ASSERT_EQ(gw_mtd_lseek(fd.get(), 100, SEEK_SET), 100);
    EXPECT_EQ(gw_mtd_write(fd.get(), page.data(), 2048), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(gw_mtd_lseek(fd.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(gw_mtd_write(fd.get(), page.data(), 1000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(gw_mtd_write(fd.get(), page.data(), 2048), 2048);
    // The successful write moved the position to 2048, so it is set back to 0 to hit the same page
    // again.
    ASSERT_EQ(gw_mtd_lseek(fd.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(gw_mtd_write(fd.get(), page.data(), 2048), -1) << "a programmed page must be erased first";
    EXPECT_EQ(errno, EIO);
    // The erase returns the whole block to 0xFF and adds one to that block's erase count.
    ASSERT_EQ(erase(fd.get(), 0, 128 * 1024), 0);
    EXPECT_EQ(block(dev, 0)[0], 0xFF);
    EXPECT_EQ(gw_mtd_sim_erase_count(dev, 0), 1u);
    erase_info_user e{0, 128 * 1024};
    // NAND refuses MEMUNLOCK with EOPNOTSUPP, while the NOR test below expects 0 for the same
    // request.
    EXPECT_EQ(gw_mtd_ioctl(fd.get(), MEMUNLOCK, &e), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // An erase whose start is not block-aligned is refused with EINVAL.
    EXPECT_EQ(erase(fd.get(), 100, 128 * 1024), -1);
    EXPECT_EQ(errno, EINVAL);
}

// On NOR single bytes at any offset can be written, and a write only clears bits, so 0xF0 written
// over by 0x3C leaves 0xF0 & 0x3C = 0x30.
TEST_F(MtdSim, NorWritesAndBitsAndClipsAtTheEnd)
{
    add_device(dev, nor(2));
    Fd fd(dev, O_RDWR);
    uint8_t a = 0xF0, b = 0x3C;
    ASSERT_EQ(gw_mtd_lseek(fd.get(), 5, SEEK_SET), 5);
    EXPECT_EQ(gw_mtd_write(fd.get(), &a, 1), 1);
    ASSERT_EQ(gw_mtd_lseek(fd.get(), 5, SEEK_SET), 5);
    EXPECT_EQ(gw_mtd_write(fd.get(), &b, 1), 1);
    EXPECT_EQ(block(dev, 0)[5], 0x30);
    erase_info_user e{0, 64 * 1024};
    EXPECT_EQ(gw_mtd_ioctl(fd.get(), MEMUNLOCK, &e), 0);
    // NOR has no bad blocks, so the query answers 0.
    EXPECT_EQ(badblock(fd.get(), 0), 0);
    std::vector<uint8_t> buf(100, 0);
    // Two 64 KiB blocks give an end of 131072 bytes.
    const off64_t end = 2 * 64 * 1024;
    ASSERT_EQ(gw_mtd_lseek(fd.get(), end - 40, SEEK_SET), end - 40);
    // From end - 40 a 100-byte write is clipped to 40 bytes, which leaves the position at the end:
    // a further write gets ENOSPC and a read returns 0.
    EXPECT_EQ(gw_mtd_write(fd.get(), buf.data(), buf.size()), 40);
    EXPECT_EQ(gw_mtd_write(fd.get(), buf.data(), buf.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(gw_mtd_read(fd.get(), buf.data(), buf.size()), 0);
    // Seeking one byte past the end is refused with EINVAL.
    EXPECT_EQ(gw_mtd_lseek(fd.get(), end + 1, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The two refusals carry different errors: erasing through an O_RDONLY descriptor gives EPERM,
// while writing through it gives EBADF.
TEST_F(MtdSim, ReadOnlyDescriptorsCanNotEraseOrWrite)
{
    add_device(dev, nor(2));
    Fd fd(dev, O_RDONLY);
    uint8_t byte = 0;
    EXPECT_EQ(erase(fd.get(), 0, 64 * 1024), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(gw_mtd_write(fd.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(MtdSim, BadBlocksAndInjectedFaults)
{
    add_device(dev, nand(4));
    // Block 1 is marked bad, block 2 fails its bad-block query and reports ECC errors on read, and
    // block 3 fails every read.
    gw_mtd_sim_set_bad(dev, 1, 1);
    gw_mtd_sim_set_faults(dev, 2, GW_MTD_SIM_FAULT_ECC | GW_MTD_SIM_FAULT_BADQUERY);
    gw_mtd_sim_set_faults(dev, 3, GW_MTD_SIM_FAULT_READ);
    Fd fd(dev, O_RDWR);
    EXPECT_EQ(badblock(fd.get(), 0), 0);
    EXPECT_EQ(badblock(fd.get(), 128 * 1024), 1);
    // The query fault makes block 2's query fail outright, and offset 4 * 128 KiB is one block
    // past the end, which gives EINVAL.
    EXPECT_EQ(badblock(fd.get(), 2 * 128 * 1024), -1);
    EXPECT_EQ(badblock(fd.get(), 4 * 128 * 1024), -1);
    EXPECT_EQ(errno, EINVAL);
    // A block marked bad refuses both erase (EIO) and write.
    EXPECT_EQ(erase(fd.get(), 128 * 1024, 128 * 1024), -1);
    EXPECT_EQ(errno, EIO);
    std::vector<uint8_t> page(2048, 0);
    ASSERT_EQ(gw_mtd_lseek(fd.get(), 128 * 1024, SEEK_SET), 128 * 1024);
    EXPECT_EQ(gw_mtd_write(fd.get(), page.data(), page.size()), -1);
    ASSERT_EQ(gw_mtd_lseek(fd.get(), 2 * 128 * 1024, SEEK_SET), 2 * 128 * 1024);
    EXPECT_EQ(gw_mtd_read(fd.get(), page.data(), page.size()), 2048) << "ECC errors still hand the data up";
    // Block 2 was never written, so it still holds 0xFF; a first byte other than 0xFF shows that
    // the ECC fault changes the bytes that are returned.
    EXPECT_NE(page[0], 0xFF);
    ASSERT_EQ(gw_mtd_lseek(fd.get(), 3 * 128 * 1024, SEEK_SET), 3 * 128 * 1024);
    EXPECT_EQ(gw_mtd_read(fd.get(), page.data(), page.size()), -1);
    // A request number the simulator does not know is answered with ENOTTY.
    EXPECT_EQ(gw_mtd_ioctl(fd.get(), 0x1234, page.data()), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST_F(MtdSim, PowerCutLeavesTheCutOperationHalfDoneAndStopsTheRest)
{
    // Two 4096-byte NOR blocks; power_cut_after(1) lets one mutating operation finish and cuts
    // power during the next one.
    add_device(dev, nor(2, 4096));
    Fd fd(dev, O_RDWR);
    std::vector<uint8_t> zeros(4096, 0);
    gw_mtd_sim_power_cut_after(1);
    ASSERT_EQ(gw_mtd_lseek(fd.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(gw_mtd_write(fd.get(), zeros.data(), 4096), 4096);
    // The erase is the second mutation, so it is the one that gets cut: it fails and leaves the
    // start of the block erased while the end still holds the zeros just written.
    EXPECT_EQ(erase(fd.get(), 0, 4096), -1);
    EXPECT_TRUE(gw_mtd_sim_power_is_cut());
    auto b0 = block(dev, 0);
    EXPECT_EQ(b0[0], 0xFF);
    EXPECT_EQ(b0[4095], 0x00) << "an interrupted erase leaves the block half erased";
    ASSERT_EQ(gw_mtd_lseek(fd.get(), 4096, SEEK_SET), 4096);
    EXPECT_EQ(gw_mtd_write(fd.get(), zeros.data(), 4096), -1);
    // Once power is cut every later mutation fails, and block 1 stays untouched.
    EXPECT_EQ(block(dev, 1)[0], 0xFF);
    // Restoring power lets the same write succeed.
    gw_mtd_sim_power_restore();
    ASSERT_EQ(gw_mtd_lseek(fd.get(), 4096, SEEK_SET), 4096);
    EXPECT_EQ(gw_mtd_write(fd.get(), zeros.data(), 4096), 4096);
}

TEST_F(MtdSim, PlainFilesAndPassthroughPaths)
{
    const char text[] = "header";
    // A plain file registered with add_file serves its bytes to reads but is not an MTD device, so
    // MEMGETINFO gives ENOTTY and opening it O_RDWR is refused; a passthrough path is opened on
    // the real system.
    ASSERT_EQ(gw_mtd_sim_add_file("/gw.hdr", text, 6), 0);
    ASSERT_EQ(gw_mtd_sim_add_passthrough("/dev/null"), 0);
    int passthroughErrno = 0;
    {
        Fd f("/gw.hdr", O_RDONLY);
        char buf[16] = {};
        EXPECT_EQ(gw_mtd_read(f.get(), buf, sizeof buf), 6);
        EXPECT_STREQ(buf, "header");
        mtd_info_user info;
        EXPECT_EQ(gw_mtd_ioctl(f.get(), MEMGETINFO, &info), -1);
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_EQ(gw_mtd_open("/gw.hdr", O_RDWR), -1);
        Fd null("/dev/null", O_RDONLY);
        EXPECT_EQ(gw_mtd_ioctl(null.get(), MEMGETINFO, &info), -1);
        // Saved before the scope ends, because closing the descriptors could overwrite errno.
        passthroughErrno = errno;
    }
    // Leaving the scope closed both Fd objects, so the simulator must report no open descriptors.
    EXPECT_EQ(gw_mtd_sim_open_fds(), 0);
    // Under qemu-user an ioctl it does not translate never reaches the
    // kernel, and it answers ENOSYS itself.
    if (passthroughErrno == ENOSYS)
        GTEST_SKIP() << "emulator: an ioctl it does not know is answered ENOSYS by qemu-user, where the kernel "
                        "answers ENOTTY";
    // On a real kernel an MTD request sent to /dev/null is answered with ENOTTY.
    EXPECT_EQ(passthroughErrno, ENOTTY);
}

}  // namespace
