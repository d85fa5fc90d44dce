// Checksummed records: one copy per erase block, the first valid copy wins.
#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gw_mtd.h"
#include "gw_partition.h"
#include "gw_test/mtd.h"
#include "gw_test/stderr.h"

using namespace gw::test;

namespace {

const char* dev = "/dev/mtd_rip_rw";
// A record is 1024 bytes with its 4-byte CRC at offset 1020, which is its last four bytes (1024 -
// 1020 = 4).
constexpr uint32_t rec_size = 1024, csum = 1020;

// The descriptor of the test record on `dev`, measured.
GW_Partition record_partition()
{
    GW_Partition p{};
    p.dev_name = dev;
    p.gw_type = 4;
    p.gw_version = 1;
    p.gw_size = rec_size;
    p.gw_csum = csum;
    // Passing -1 lets the call open and close dev itself; EXPECT is used rather than ASSERT
    // because this function returns a value.
    EXPECT_EQ(gw_init_partition(&p, -1), 0);
    return p;
}

struct Flash {
    const char* name;
    gw_mtd_sim_geometry geo;
};

// Both kinds of flash have eight blocks, so a read may scan up to eight copies, as the eight
// checksum lines of the blank case show.
const Flash flashes[] = {{"nand", nand(8, 16 * 1024, 2048)}, {"nor", nor(8, 4096)}};

class Records : public MtdSimTest, public testing::WithParamInterface<Flash> {
protected:
    void SetUp() override
    {
        // The device is added after the base SetUp and before record_partition, which needs its
        // geometry.
        MtdSimTest::SetUp();
        add_device(dev, GetParam().geo);
        part = record_partition();
    }

    // Each read opens and closes its own descriptor; version 0xFF accepts any version, as the "any
    // version" case shows.
    int read(std::vector<uint8_t>& out, int version = 0xFF)
    {
        out.assign(rec_size, 0);
        Fd fd(dev, O_RDONLY);
        return gw_read_struct_partition(&part, version, out.data(), fd.get());
    }

    // Write opens read-write because the call erases blocks, which a read-only descriptor can not
    // do.
    int write(std::vector<uint8_t>& rec)
    {
        Fd fd(dev, O_RDWR);
        return gw_write_struct_partition(&part, rec.data(), fd.get());
    }

    GW_Partition part{};
};

std::vector<uint8_t> rec(uint8_t seed, uint8_t type = 4, uint8_t version = 1)
{
    return record(rec_size, csum, type, version, seed);
}

std::vector<uint8_t> corrupt(std::vector<uint8_t> r)
{
    // Byte 100 lies inside the checksummed span below offset 1020, so one flipped bit breaks the
    // CRC and leaves type and version intact.
    r[100] ^= 1;
    return r;
}

TEST_P(Records, FirstValidCopyDecides)
{
    const std::string checksum = "Checksum invalid for RIP data in block ";
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> blocks;  // copies from block 0 on
        int version;
        int result;
        int expect_seed;  // seed of the copy read, when it succeeds
        int checksum_lines;
        const char* line;  // a further expected line, or nullptr
    };
    const std::vector<uint8_t> zeros(rec_size, 0);
    // A copy with a bad CRC is skipped with a line, but a copy with a good CRC and the wrong type
    // or version ends the read with -1 even when a later block holds a matching copy. An all-zero
    // block counts as a CRC failure, and a blank partition gives one checksum line per block,
    // eight in all.
    const Case cases[] = {
        {"good copies", {rec(1), rec(2)}, 0xFF, 0, 1, 0, nullptr},
        {"bad CRC in blocks 0 and 1", {corrupt(rec(1)), corrupt(rec(2)), rec(3), rec(4)}, 0xFF, 0, 3, 2, nullptr},
        {"other type first", {rec(1, 3), rec(2)}, 0xFF, -1, 0, 0,
         "Type invalid for data in block 0 of partition /dev/mtd_rip_rw, read 00000003, expected 00000004."},
        {"any version", {rec(5, 4, 2)}, 0xFF, 0, 5, 0, nullptr},
        {"same version", {rec(5, 4, 2)}, 2, 0, 5, 0, nullptr},
        {"other version", {rec(5, 4, 2), rec(6)}, 1, -1, 0, 0,
         "Version invalid for data in block 0 of partition /dev/mtd_rip_rw, read 002, expected 001."},
        {"zeroed block 0", {zeros, rec(7)}, 0xFF, 0, 7, 1, nullptr},
        {"blank partition", {}, 0xFF, -1, 0, 8, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Filling with 0xFF returns every block to the erased state between cases.
        std::fill(cells(dev).begin(), cells(dev).end(), 0xFF);
        for (unsigned b = 0; b < c.blocks.size(); ++b)
            put(dev, b, c.blocks[b]);
        std::vector<uint8_t> out;
        StderrCapture err;
        EXPECT_EQ(read(out, c.version), c.result);
        int checksums = 0;
        for (const auto& l : err.lines())
            checksums += l.find(checksum) != std::string::npos;
        EXPECT_EQ(checksums, c.checksum_lines) << err.text();
        if (c.line) {
            EXPECT_EQ(count_errors(err.lines(), "gw_read_struct_partition", c.line), 1) << err.text();
        }
        // Guarded by result, so the blank case, whose blocks list is empty, never indexes
        // blocks[0].
        if (c.result == 0) {
            auto seed = static_cast<uint8_t>(c.expect_seed);
            // Byte 1 of the first stored block is its version, so only the version-2 cases expect
            // a version-2 copy back; in the bad CRC case only byte 100 was flipped, so byte 1
            // still reads 1.
            auto expected = c.blocks[0][1] == 2 ? rec(seed, 4, 2) : rec(seed);
            EXPECT_EQ(out, expected);
        }
    }
}

TEST_P(Records, ChecksumLineShowsStoredThenComputed)
{
    auto r = rec(1);
    // Stores 0x12345678 least significant byte first; the line prints it as 12345678, and the
    // computed value is formed the same way from the CRC bytes of a good copy.
    r[csum] = 0x78; r[csum + 1] = 0x56; r[csum + 2] = 0x34; r[csum + 3] = 0x12;
    put(dev, 0, r);
    // Block 1 holds a good copy, so the read succeeds and only the message is checked.
    put(dev, 1, rec(2));
    std::vector<uint8_t> out;
    StderrCapture err;
    EXPECT_EQ(read(out), 0);
    auto good = rec(1);
    char computed[9];
    snprintf(computed, sizeof computed, "%02x%02x%02x%02x", good[csum + 3], good[csum + 2], good[csum + 1], good[csum]);
    EXPECT_EQ(count_errors(err.lines(), "gw_read_struct_partition",
                           std::string("Checksum invalid for RIP data in block 0 of RIP partition /dev/mtd_rip_rw, "
                                       "read 12345678, calculated ") + computed + "."),
              1)
        << err.text();
}

TEST_P(Records, UnreadableAndBadBlocksAreSkipped)
{
    const struct {
        const char* what;
        bool bad;
        unsigned faults;
        const char* line;
    } cases[] = {
        {"read error", false, GW_MTD_SIM_FAULT_READ, "Reading from block 0 in /dev/mtd_rip_rw failed"},
        {"ECC error", false, GW_MTD_SIM_FAULT_ECC, nullptr},
        {"bad-block query fails", false, GW_MTD_SIM_FAULT_BADQUERY | GW_MTD_SIM_FAULT_ECC,
         "Could not read bad block flag for bloc 0 in /dev/mtd_rip_rw."},
        // A worn block marked bad after it took a copy: not the record any more.
        {"marked bad", true, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(cells(dev).begin(), cells(dev).end(), 0xFF);
        put(dev, 0, rec(1));
        put(dev, 1, rec(2));
        gw_mtd_sim_set_faults(dev, 0, c.faults);
        gw_mtd_sim_set_bad(dev, 0, c.bad);
        std::vector<uint8_t> out;
        StderrCapture err;
        // NOR ignores the bad mark, so only NAND skips a block marked bad and falls back to the
        // copy in block 1.
        const bool nor = GetParam().geo.type == MTD_NORFLASH;
        if (c.bad && nor) {
            EXPECT_EQ(read(out), 0);  // NOR has no bad blocks
            EXPECT_EQ(out, rec(1));
        } else {
            EXPECT_EQ(read(out), 0);
            EXPECT_EQ(out, rec(2));
        }
        if (c.line) {
            EXPECT_EQ(count_errors(err.lines(), "gw_read_struct_partition", c.line), 1) << err.text();
        }
        // Faults and bad marks outlive the cell refill at the top of the loop, so they are cleared
        // here.
        gw_mtd_sim_set_faults(dev, 0, 0);
        gw_mtd_sim_set_bad(dev, 0, 0);
    }
}

TEST_P(Records, WriteStampsAndPutsOneCopyPerBlock)
{
    std::vector<uint8_t> r(rec_size, 0);
    // Bytes 0 to 3 and the CRC area stay zero so the write's stamping shows: it sets type 4 and
    // version 1 in the caller's buffer.
    for (unsigned i = 4; i < csum; ++i)
        r[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(write(r), 0);
    EXPECT_EQ(r[0], 4);
    EXPECT_EQ(r[1], 1);
    std::vector<uint8_t> out;
    ASSERT_EQ(read(out, 1), 0);
    EXPECT_EQ(out, r) << "the caller's record holds the stamped CRC";
    const bool nand = GetParam().geo.type != MTD_NORFLASH;
    // NAND writes one 2048-byte page, which is the record plus zero padding, while NOR writes just
    // the 1024 record bytes; the rest of each block stays 0xFF from the erase.
    const size_t written = nand ? 2048 : rec_size;
    for (unsigned b = 0; b < part.nb_pebs; ++b) {
        auto blk = block(dev, b);
        EXPECT_TRUE(std::equal(r.begin(), r.end(), blk.begin())) << "block " << b;
        EXPECT_TRUE(std::all_of(blk.begin() + rec_size, blk.begin() + written, [](uint8_t c) { return c == 0; }))
            << "NAND pads the copy to a page with zeros";
        EXPECT_TRUE(std::all_of(blk.begin() + written, blk.end(), [](uint8_t c) { return c == 0xFF; }));
        // One erase and one write per block, so nb_pebs copies in all.
        EXPECT_EQ(gw_mtd_sim_erase_count(dev, b), 1u);
        EXPECT_EQ(gw_mtd_sim_write_count(dev, b), 1u);
    }
}

TEST_P(Records, WriteSkipsBadBlocksAndSurvivesAFailedBlock)
{
    const bool nand = GetParam().geo.type != MTD_NORFLASH;
    // Only NAND gets a bad block, because NOR ignores the mark.
    if (nand)
        gw_mtd_sim_set_bad(dev, 2, 1);
    gw_mtd_sim_set_faults(dev, 0, GW_MTD_SIM_FAULT_WRITE);
    auto r = rec(9);
    StderrCapture err;
    // A write fault on block 0 still returns 0 because other blocks took copies; the error line
    // names the full page length on NAND.
    EXPECT_EQ(write(r), 0);
    EXPECT_EQ(count_errors(err.lines(), "gw_write_struct_partition",
                           std::string("Could not write data (") + (nand ? "2048" : "1024") +
                               " bytes) to block 0 of /dev/mtd_rip_rw."),
              1)
        << err.text();
    if (nand) {
        // The bad block is neither erased nor written.
        EXPECT_EQ(gw_mtd_sim_erase_count(dev, 2) + gw_mtd_sim_write_count(dev, 2), 0u);
    }
    std::vector<uint8_t> out;
    ASSERT_EQ(read(out), 0);
    EXPECT_EQ(out, r);
}

TEST_P(Records, WriteThatLeavesAnOlderCopyFirstFails)
{
    auto old = rec(1);
    for (unsigned b = 0; b < part.nb_pebs; ++b)
        put(dev, b, old);
    // Block 0 can not be erased, so it keeps the old copy, which a reader checks first; the write
    // reports -1 after reading the old record back.
    gw_mtd_sim_set_faults(dev, 0, GW_MTD_SIM_FAULT_ERASE);
    auto r = rec(2);
    StderrCapture err;
    EXPECT_EQ(write(r), -1) << "readers still get the old record";
    EXPECT_EQ(count_errors(err.lines(), "gw_write_struct_partition",
                           "Record read back from /dev/mtd_rip_rw differs from the one written."),
              1)
        << err.text();
    std::vector<uint8_t> out;
    ASSERT_EQ(read(out), 0);
    EXPECT_EQ(out, old);
}

TEST_P(Records, WriteFailures)
{
    auto r = rec(3);
    {
        // Every block refuses: no copy anywhere.
        for (unsigned b = 0; b < part.nb_pebs; ++b)
            gw_mtd_sim_set_faults(dev, b, GW_MTD_SIM_FAULT_ERASE);
        StderrCapture err;
        EXPECT_EQ(write(r), -1);
        for (unsigned b = 0; b < part.nb_pebs; ++b)
            gw_mtd_sim_set_faults(dev, b, 0);
    }
    {
        // A descriptor opened read-only can not erase.
        Fd ro(dev, O_RDONLY);
        StderrCapture err;
        EXPECT_EQ(gw_write_struct_partition(&part, r.data(), ro.get()), -1);
    }
    {
        gw_mtd_sim_set_read_only(dev, 1);
        Fd fd(dev, O_RDWR);
        // A device set read-only refuses a read-write open, so no write can start.
        EXPECT_LT(fd.get(), 0);
        gw_mtd_sim_set_read_only(dev, 0);
    }
    // Record layouts that do not fit their frame or their block.
    const struct {
        unsigned size, csum;
    } layouts[] = {{1024, 1021}, {1024, 1024}, {8192, 8188}, {1024, 2}};
    // Offsets 1021 and 1024 leave fewer than four bytes for the CRC inside a 1024-byte frame, 8192
    // bytes exceed NOR's 4096-byte block, and csum 2 is refused as well.
    for (const auto& l : layouts) {
        GW_Partition p = part;
        p.gw_size = l.size;
        p.gw_csum = l.csum;
        // NAND blocks are 16 KiB, so the 8192 layout fits there and is tried on NOR only.
        if (GetParam().geo.erasesize >= 8192 && l.size == 8192)
            continue;
        std::vector<uint8_t> big(l.size + 8, 0);
        Fd fd(dev, O_RDWR);
        StderrCapture err;
        const unsigned long before = gw_mtd_sim_calls();
        EXPECT_EQ(gw_write_struct_partition(&p, big.data(), fd.get()), -1) << l.size << "/" << l.csum;
        EXPECT_EQ(gw_read_struct_partition(&p, 0xFF, big.data(), fd.get()), -1);
        // Both calls refuse the layout before any device call, with one line each.
        EXPECT_EQ(gw_mtd_sim_calls(), before);
        EXPECT_EQ(err.lines().size(), 2u);
    }
}

// Cut the power after every possible number of erases and writes: a fresh
// reader then finds the old record or the new one, never nothing.
TEST_P(Records, PowerCutSweep)
{
    const bool nand = GetParam().geo.type != MTD_NORFLASH;
    for (int with_bad : {0, 1}) {
        // NOR has no bad blocks, so the bad-block pass runs on NAND only.
        if (with_bad && !nand)
            continue;
        SCOPED_TRACE(with_bad ? "with a bad block" : "no bad block");
        gw_mtd_sim_set_bad(dev, 1, with_bad);
        auto old = rec(1), fresh = rec(2);
        std::fill(cells(dev).begin(), cells(dev).end(), 0xFF);
        {
            StderrCapture quiet;
            ASSERT_EQ(write(old), 0);
        }
        std::vector<uint8_t> start(cells(dev).begin(), cells(dev).end());
        // -1 means no cut, so this full write of fresh counts the erases and writes one write
        // makes: at least one of each per good block.
        gw_mtd_sim_power_cut_after(-1);
        {
            auto probe = fresh;
            ASSERT_EQ(write(probe), 0);
        }
        const unsigned long ops = gw_mtd_sim_mutations();
        ASSERT_GE(ops, 2u * (part.nb_pebs - with_bad));
        // For each k the snapshot holding the old record is restored and power fails after k
        // mutations; with k equal to ops the cut is never reached, so that run must succeed.
        for (unsigned long k = 0; k <= ops; ++k) {
            SCOPED_TRACE("cut after " + std::to_string(k));
            std::copy(start.begin(), start.end(), cells(dev).begin());
            auto r = fresh;
            gw_mtd_sim_power_cut_after(static_cast<long>(k));
            int rc;
            {
                StderrCapture quiet;
                rc = write(r);
            }
            gw_mtd_sim_power_restore();
            std::vector<uint8_t> out;
            StderrCapture quiet;
            ASSERT_EQ(read(out), 0);
            // Wherever the cut fell, a fresh reader gets a whole old or new record, and a reported
            // success means the new one.
            EXPECT_TRUE(out == old || out == fresh);
            if (rc == 0) {
                EXPECT_EQ(out, fresh) << "success was reported";
            }
            if (k == ops) {
                EXPECT_EQ(rc, 0);
            }
        }
    }
}

// Writes cut by power one after another, every cut point of each: a fresh
// reader after each write still finds a copy, and never one older than what
// it read after the write before. Records are told apart by their seed, the
// number of the write that made them.
struct Layout {
    const char* name;
    gw_mtd_sim_geometry geo;
    int bad;    // block marked bad, or -1
    int depth;  // interrupted writes in a row
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class RecordCuts : public MtdSimTest, public testing::WithParamInterface<Layout> {
protected:
    void SetUp() override
    {
        MtdSimTest::SetUp();
        add_device(dev, GetParam().geo);
        if (GetParam().bad >= 0)
            gw_mtd_sim_set_bad(dev, unsigned(GetParam().bad), 1);
        part = record_partition();
    }
    // The number of the write whose record a fresh reader gets, 0 for none.
    int reader()
    {
        // Reads version 1 only; a success whose content matches none of the seeds 1 to 8 returns
        // -1, which fails the now > 0 check in explore.
        std::vector<uint8_t> out(rec_size);
        Fd fd(dev, O_RDONLY);
        StderrCapture quiet;
        if (gw_read_struct_partition(&part, 1, out.data(), fd.get()) != 0)
            return 0;
        for (int n = 1; n <= 8; ++n)
            if (out == rec(uint8_t(n)))
                return n;
        return -1;
    }
    // Write number `n`, cut at every point, and on from each outcome.
    void explore(int n, int last, std::string trail)
    {
        // The test itself makes write 1, so writes 2 to depth + 1 are explored: depth interrupted
        // writes in a row.
        if (n > GetParam().depth + 1)
            return;
        // The state this write starts from is restored before each cut point and again at the end,
        // so the caller's loop resumes from its own state.
        std::vector<uint8_t> start(cells(dev).begin(), cells(dev).end());
        // The loop runs cut = 0, 1, … until a write finishes without a cut, and each outcome, cut
        // or not, is explored one write deeper.
        for (long cut = 0;; ++cut) {
            std::copy(start.begin(), start.end(), cells(dev).begin());
            gw_mtd_sim_power_cut_after(cut);
            auto r = rec(uint8_t(n));
            int rc;
            {
                Fd fd(dev, O_RDWR);
                StderrCapture quiet;
                rc = gw_write_struct_partition(&part, r.data(), fd.get());
            }
            const bool was_cut = gw_mtd_sim_power_is_cut();
            gw_mtd_sim_power_restore();
            // The trail lists the cut point of each write on the path, with "-" for one that
            // finished, so a failure names its whole sequence.
            const std::string here = trail + " " + (was_cut ? std::to_string(cut) : "-");
            const int now = reader();
            ++outcomes;
            EXPECT_GT(now, 0) << "no copy after" << here;
            EXPECT_GE(now, last) << "older record after" << here;
            if (rc == 0) {
                EXPECT_EQ(now, n) << "success reported after" << here;
            }
            // Stops at the first failure rather than expanding a tree that grows as a power of the
            // number of cut points.
            if (HasFailure())
                return;
            explore(n + 1, now, here);
            if (!was_cut)
                break;
            ASSERT_LT(cut, 100);
        }
        std::copy(start.begin(), start.end(), cells(dev).begin());
    }
    GW_Partition part{};
    int outcomes = 0;
};

TEST_P(RecordCuts, ReaderNeverLosesTheRecordNorGoesBack)
{
    auto first = rec(1);
    {
        Fd fd(dev, O_RDWR);
        ASSERT_EQ(gw_write_struct_partition(&part, first.data(), fd.get()), 0);
    }
    explore(2, 1, "cuts:");
    // Each write: an erase and a write per good block, then no cut at all.
    const int per = 2 * (int(part.nb_pebs) - (GetParam().bad >= 0)) + 1;
    int leaves = 1;
    for (int d = 0; d < GetParam().depth; ++d)
        leaves *= per;
    // Worked example: nand3_block0_bad has two good blocks, so per = 2 × 2 + 1 = 5, and depth 3
    // gives 125 leaves; nand8 with depth 2 gives 17 × 17 = 289. outcomes counts every node, not
    // just leaves, so it must reach at least that.
    EXPECT_GE(outcomes, leaves);
}

// Only a NAND layout marks a block bad, since NOR ignores the mark.
const Layout layouts[] = {
    {"nand2", nand(2, 16 * 1024, 2048), -1, 3},
    {"nor2", nor(2, 4096), -1, 3},
    {"nand3", nand(3, 16 * 1024, 2048), -1, 3},
    {"nor3", nor(3, 4096), -1, 3},
    {"nand3_block0_bad", nand(3, 16 * 1024, 2048), 0, 3},
    {"nand8", nand(8, 16 * 1024, 2048), -1, 2},
    {"nor8", nor(8, 4096), -1, 2},
};

INSTANTIATE_TEST_SUITE_P(Flash, RecordCuts, testing::ValuesIn(layouts),
                         [](const testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Flash, Records, testing::ValuesIn(flashes),
                         [](const testing::TestParamInfo<Flash>& i) { return std::string(i.param.name); });

}  // namespace
