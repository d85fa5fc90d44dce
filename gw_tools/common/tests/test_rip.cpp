// Information partitions: first use, permissions, reads, failures, power cuts.
#include "gw_board.h"
#include "gw_crc.h"
#include "fw_env.h"
#include "gw_mw_api_rip.h"
#include "gw_test/fw_env.h"
#include "gw_test/mtd.h"
#include "gw_test/stderr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace gw::test;
using Bytes = std::vector<uint8_t>;

namespace {

// The read-only record lives on a four-block NAND device and the read-write record on a two-block
// NOR device, as SetUp adds them.
const char* kRo = "/dev/mtd_rip_ro";
const char* kRw = "/dev/mtd_rip_rw";
// kUseDate is 22, the only bit set in rip_rw_msk.
constexpr uint16_t kSerial = 0, kMac = 1, kMacNb = 2, kHw = 8, kCert = 12, kWlanKey = 15,
                   kUseDate = 22;

class Rip : public MtdSimTest {
protected:
    void SetUp() override
    {
        MtdSimTest::SetUp();
        // Clears the API's per-process state, so each test starts as a fresh process would.
        gw_mw_api_rip_test_reset();
        // The board table is global, so it is saved here and restored in TearDown, because the
        // tests change its masks.
        saved_ = board_list[0];
        // Bits 0 to 21 are read-only fields and bit 22, use_date, is the only read-write one; no
        // field is write-once until a test sets rip_wo_msk.
        chip().rip_ro_msk = 0x3FFFFF;
        chip().rip_rw_msk = 0x400000;
        chip().rip_wo_msk = 0;
        add_device(kRo, nand(4));
        add_device(kRw, nor(2));
    }
    void TearDown() override
    {
        board_list[0] = saved_;
        gw_mw_api_rip_test_reset();
        MtdSimTest::TearDown();
    }
    static GW_Chipset_on_board& chip() { return board_list[0].chipsets[1]; }
    // A fresh process reading the same flash.
    static void new_process() { gw_mw_api_rip_test_reset(); }

    // len goes in as the buffer size and comes back as the field's length, which sizes the
    // returned string.
    static std::string read_text(uint16_t id)
    {
        char buf[64] = {};
        uint32_t len = sizeof buf;
        EXPECT_EQ(gw_mw_api_rip_read(id, buf, &len), 0);
        return std::string(buf, len);
    }
    static Bytes read_bytes(uint16_t id, uint32_t size)
    {
        Bytes b(size);
        uint32_t len = size;
        EXPECT_EQ(gw_mw_api_rip_read(id, b.data(), &len), 0);
        b.resize(len);
        return b;
    }
    // A valid record in every block of `dev`.
    static void store_record(const char* dev, unsigned blocks, Bytes rec)
    {
        // The CRC covers every byte but the last four and is stored there in host byte order; the
        // same copy goes into each block.
        uint32_t csum = uint32_t(rec.size() - 4);
        uint32_t crc = getcrc32(rec.data(), csum, 0);
        std::memcpy(&rec[csum], &crc, 4);
        for (unsigned b = 0; b < blocks; ++b)
            put(dev, b, rec);
    }

    // First use draws from this bootloader environment; without gw_board_id no board is found, as
    // the test without a board shows.
    inline static const std::map<std::string, std::string> kEnv = {{"gw_board_id", "test_board_a"},
                                                                    {"ethaddr", "00:1a:2b:3c:4d:5e"},
                                                                    {"ethaddr_count", "8"},
                                                                    {"gw_serial_number", "SN-0042"}};
    TempEnv env_{kEnv};
    GW_Board saved_;
};

TEST_F(Rip, FirstUseWritesTheDefaultsWithEnvironmentAndBoard)
{
    ASSERT_EQ(gw_mw_api_rip_init(), 0);
    // Each of the four blocks holds a read-only record: type 3, version 1, and a CRC at 8188 over
    // the 8188 bytes before it, so that record is 8192 bytes.
    for (unsigned b = 0; b < 4; ++b) {
        auto blk = block(kRo, b);
        uint32_t crc;
        std::memcpy(&crc, &blk[8188], 4);
        EXPECT_EQ(blk[0], 3);
        EXPECT_EQ(blk[1], 1);
        EXPECT_EQ(crc, getcrc32(blk.data(), 8188, 0)) << "block " << b;
    }
    EXPECT_EQ(block(kRw, 0)[0], 4);
    new_process();
    unsigned long before = gw_mtd_sim_mutations();
    EXPECT_EQ(read_text(kSerial), "SN-0042");
    // The MAC text of ethaddr comes back as six bytes, and ethaddr_count as a 32-bit value with
    // the least significant byte first.
    EXPECT_EQ(read_bytes(kMac, 6), (Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
    EXPECT_EQ(read_bytes(kMacNb, 4), (Bytes{8, 0, 0, 0}));
    EXPECT_EQ(read_text(kHw), "HW-A-1.0");
    EXPECT_EQ(read_text(7), "ProductA");
    EXPECT_EQ(read_text(6), "ModelA");
    EXPECT_EQ(read_text(9), "Default");
    EXPECT_EQ(read_text(kUseDate), "");
    EXPECT_EQ(gw_mtd_sim_mutations(), before) << "a second process must not write";
}

TEST_F(Rip, RecordsThatMayHoldDeviceDataAreNeverOverwritten)
{
    // Each case leaves the read-only device not blank, so first use must refuse with -4, write
    // nothing to it and keep failing reads rather than rebuild over it.
    struct Case {
        const char* what;
        std::function<void()> setup;
    } cases[] = {
        {"valid record of version 2",
         [] {
             Bytes rec(8192, 0x11);
             rec[0] = 3;
             rec[1] = 2;
             store_record(kRo, 4, rec);
         }},
        {"damaged record, no valid copy", [] { put(kRo, 2, Bytes(8192, 0x00)); }},
        {"start of another record",
         [] {
             // Half a record sits in block 0: its type and version match but the CRC slot at 8188
             // stays 0xFF, so no copy is valid though the block is not blank.
             Bytes rec(4096, 0x11);
             rec[0] = 3;
             rec[1] = 1;
             put(kRo, 0, rec);
         }},
        {"unreadable blocks",
         [] {
             for (unsigned b = 0; b < 4; ++b)
                 gw_mtd_sim_set_faults(kRo, b, GW_MTD_SIM_FAULT_READ);
         }},
    };
    for (const auto& c : cases) {
        // Each case rebuilds the devices, since its setup damages them in its own way.
        gw_mtd_sim_reset();
        add_device(kRo, nand(4));
        add_device(kRw, nor(2));
        c.setup();
        Bytes before(cells(kRo).begin(), cells(kRo).end());
        gw_mw_api_rip_test_reset();
        StderrCapture err;
        EXPECT_EQ(gw_mw_api_rip_init(), -4) << c.what;
        EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_rip_init", "Could not write data to partition /dev/mtd_rip_ro"), 1)
            << c.what << "\n" << err.text();
        EXPECT_EQ(Bytes(cells(kRo).begin(), cells(kRo).end()), before) << c.what;
        uint32_t len = 64;
        char buf[64];
        EXPECT_EQ(gw_mw_api_rip_read(kSerial, buf, &len), -4) << c.what;
    }
}

TEST_F(Rip, BlankWithBadBlockIsStillRebuilt)
{
    gw_mtd_sim_set_bad(kRo, 1, 1);
    ASSERT_EQ(gw_mw_api_rip_init(), 0);
    new_process();
    EXPECT_EQ(read_text(kSerial), "SN-0042");
}

TEST_F(Rip, PermissionsAndLengths)
{
    chip().rip_wo_msk = 0x400000;
    ASSERT_EQ(gw_mw_api_rip_init(), 0);
    StderrCapture err;
    EXPECT_EQ(gw_mw_api_rip_write(kSerial, "X", 1), -2);
    // A 65-byte value for the 64-byte field gives -5; the second write gives -2 because the field
    // is write-once and already set, while patch overrides that rule; id 23 is invalid and gives
    // -3.
    EXPECT_EQ(gw_mw_api_rip_write(kUseDate, std::string(65, 'y').data(), 65), -5);
    EXPECT_EQ(gw_mw_api_rip_write(kUseDate, "2026-12-14", 10), 0);
    EXPECT_EQ(gw_mw_api_rip_write(kUseDate, "2027", 4), -2);
    EXPECT_EQ(gw_mw_api_rip_patch(kUseDate, "2027", 4), 0);
    EXPECT_EQ(gw_mw_api_rip_write(23, "x", 1), -3);
    auto& lines = err.lines();
    EXPECT_EQ(count_errors(lines, "gw_mw_api_rip_write", "Field serial_number (id 0) is Read Only."), 1);
    EXPECT_EQ(count_errors(lines, "gw_mw_api_rip_write",
                           "Field use_date (id 22) has length 64 and provided data buffer is 65 bytes, can not write."),
              1);
    EXPECT_EQ(count_errors(lines, "gw_mw_api_rip_write",
                           "Field use_date (id 22) is Write Once only and is already filled up."),
              1);
    EXPECT_EQ(count_errors(lines, "gw_mw_api_rip_write", "Field id 23 is invalid."), 1);

    new_process();
    Bytes want(64, 0);
    std::memcpy(want.data(), "2027", 4);
    // Read reports length 4 for the 64-byte field, and the raw read shows the remaining 60 bytes
    // as zero.
    EXPECT_EQ(read_bytes(kUseDate, 64).size(), 4u);
    Bytes raw(64);
    uint32_t len = 64;
    ASSERT_EQ(gw_mw_api_rip_read(kUseDate, raw.data(), &len), 0);
    EXPECT_EQ(raw, want) << "a shorter value clears the rest of the field";
}

TEST_F(Rip, WriteOnceMeansTheWholeFieldIsErased)
{
    chip().rip_wo_msk = 0x400000;
    ASSERT_EQ(gw_mw_api_rip_init(), 0);
    // The value starts with a NUL byte, yet the field counts as filled: the second write is
    // refused until a patch sets all 64 bytes to 0xFF.
    std::string starts_with_nul("\0set", 4);
    EXPECT_EQ(gw_mw_api_rip_write(kUseDate, starts_with_nul.data(), 4), 0);
    EXPECT_EQ(gw_mw_api_rip_write(kUseDate, "again", 5), -2);
    Bytes ff(64, 0xFF);
    EXPECT_EQ(gw_mw_api_rip_patch(kUseDate, ff.data(), 64), 0);
    EXPECT_EQ(gw_mw_api_rip_write(kUseDate, "fresh", 5), 0);
}

TEST_F(Rip, PatchOfReadOnlyFieldRewritesRecordAndEnvironment)
{
    ASSERT_EQ(gw_mw_api_rip_init(), 0);
    EXPECT_EQ(gw_mw_api_rip_patch(kSerial, "SN-NEW", 6), 0);
    // Patching a read-only field also updates the matching environment variable and leaves the
    // others as they were.
    EXPECT_EQ(env_.printenv()["gw_serial_number"], "SN-NEW");
    EXPECT_EQ(env_.printenv()["ethaddr"], "00:1a:2b:3c:4d:5e");
    new_process();
    EXPECT_EQ(read_text(kSerial), "SN-NEW");
}

TEST_F(Rip, ReadsCheckTheCallersBuffer)
{
    // With no serial number in the environment the field holds "Default", 7 bytes, while the field
    // itself is 31 bytes long.
    env_.reset({{"gw_board_id", "test_board_a"}}); // nothing to refresh from
    ASSERT_EQ(gw_mw_api_rip_init(), 0);
    char buf[31];
    uint32_t len = 31;
    ASSERT_EQ(gw_mw_api_rip_read(kSerial, buf, &len), 0);
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(std::string(buf, 7), "Default");
    char small[16];
    std::memset(small, 0x5A, sizeof small);
    len = 16;
    StderrCapture err;
    // A 16-byte buffer is shorter than the 31-byte field, so the call returns -5, and the 0x5A
    // fill shows nothing was copied.
    EXPECT_EQ(gw_mw_api_rip_read(kSerial, small, &len), -5);
    EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_rip_read",
                           "Field serial_number (id 0) has length 31 and provided data buffer has only 16 bytes."),
              1);
    EXPECT_EQ(small[0], 0x5A);
    EXPECT_EQ(gw_mw_api_rip_read(kSerial, nullptr, &len), -5);
    EXPECT_EQ(gw_mw_api_rip_read(kSerial, buf, nullptr), -5);
}

TEST_F(Rip, FieldsOutsideTheBoardsMasksOrTheRecordAreNotManaged)
{
    // Bits 15 and 12 leave the read-only mask; the certificate moves to the read-write mask but
    // does not fit there, and the WLAN key is in neither, so all three calls give -3 for both.
    chip().rip_ro_msk = 0x3FFFFF & ~uint64_t((1 << kWlanKey) | (1 << kCert));
    chip().rip_rw_msk = 0x400000 | (1ull << kCert); // the certificate cannot lie in 1 KiB
    ASSERT_EQ(gw_mw_api_rip_init(), 0);
    char buf[2048];
    for (uint16_t id : {kWlanKey, kCert}) {
        uint32_t len = sizeof buf;
        EXPECT_EQ(gw_mw_api_rip_read(id, buf, &len), -3) << id;
        EXPECT_EQ(gw_mw_api_rip_write(id, "x", 1), -3) << id;
        EXPECT_EQ(gw_mw_api_rip_patch(id, "x", 1), -3) << id;
    }
}

TEST_F(Rip, WithoutBoardNothingIsManagedAndNoDeviceOpened)
{
    // With no gw_board_id the masks are forced to zero: init still returns 0 but opens no device
    // and manages no field.
    env_.reset({});
    unsigned long calls = gw_mtd_sim_calls();
    StderrCapture err;
    EXPECT_EQ(gw_mw_api_rip_init(), 0);
    char buf[64];
    uint32_t len = 64;
    EXPECT_EQ(gw_mw_api_rip_read(kSerial, buf, &len), -3);
    EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_rip_init",
                           "Could not read RIP fields mask, force RO to 0x0000000000000000 and RW to 0000000000000000."),
              1);
    EXPECT_EQ(gw_mtd_sim_calls(), calls);
}

TEST_F(Rip, MissingDeviceFailsAndIsRetried)
{
    gw_mtd_sim_remove(kRo);
    char buf[64];
    uint32_t len = 64;
    StderrCapture err;
    // A read without init starts init itself, which fails to open the device; the failure is not
    // kept, so the read after the device is added succeeds.
    EXPECT_EQ(gw_mw_api_rip_read(kSerial, buf, &len), -4);
    EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_rip_read", "Called for field 0 without calling gw_rip_init"), 1);
    EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_rip_init", "Could not open /dev/mtd_rip_ro"), 1);
    add_device(kRo, nand(4));
    EXPECT_EQ(gw_mw_api_rip_read(kSerial, buf, &len), 0);
}

TEST_F(Rip, FailedWriteIsReported)
{
    ASSERT_EQ(gw_mw_api_rip_init(), 0);
    // Both NOR blocks refuse writes, so no copy of the read-write record can be made.
    for (unsigned b = 0; b < 2; ++b)
        gw_mtd_sim_set_faults(kRw, b, GW_MTD_SIM_FAULT_WRITE);
    StderrCapture err;
    EXPECT_EQ(gw_mw_api_rip_write(kUseDate, "x", 1), -4);
    EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_rip_write", "Could not write partition data to /dev/mtd_rip_rw."), 1);
}

// A patch of a read-only field cut by power at every erase and write, the
// environment's stores included: a new process reads either the old value or
// the new one, never nothing, and the bootloader environment says the same.
TEST_F(Rip, PowerCutDuringPatchKeepsOldOrNew)
{
    // Each cut point starts from fresh devices, environment and process state, so runs share
    // nothing.
    for (long cut = 0;; ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut));
        gw_mtd_sim_reset();
        add_device(kRo, nand(4));
        add_device(kRw, nor(2));
        env_.reset(kEnv);
        gw_mw_api_rip_test_reset();
        ASSERT_EQ(gw_mw_api_rip_init(), 0);
        gw_mtd_sim_power_cut_after(cut);
        int rc;
        {
            StderrCapture quiet;
            rc = gw_mw_api_rip_patch(kSerial, "SN-NEW", 6);
        }
        bool was_cut = gw_mtd_sim_power_is_cut();
        gw_mtd_sim_power_restore();
        // Cuts are turned off after the restore, so the next process's start, which may finish the
        // environment, is not cut.
        gw_mtd_sim_power_cut_after(-1);
        new_process();
        std::string now;
        {
            StderrCapture quiet;
            char buf[64] = {};
            uint32_t len = 64;
            ASSERT_EQ(gw_mw_api_rip_read(kSerial, buf, &len), 0);
            now.assign(buf, len);
        }
        EXPECT_TRUE(now == "SN-0042" || now == "SN-NEW") << now;
        if (rc == 0) {
            EXPECT_EQ(now, "SN-NEW");
        }
        auto vars = env_.printenv();
        // The environment must follow the record that was read, and the pending marker must be
        // empty or absent, since operator[] yields an empty string for a missing variable.
        EXPECT_EQ(vars["gw_serial_number"], now);
        EXPECT_EQ(vars["ethaddr"], "00:1a:2b:3c:4d:5e");
        EXPECT_EQ(vars["ethaddr_count"], "8");
        EXPECT_EQ(vars["gw_rip_env_pending"], "");
        if (!was_cut) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(cut, 13) << "the marker, four blocks (an erase and a write each), three variables, the marker";
            break;
        }
        ASSERT_LT(cut, 100);
    }
}

// The environment is rewritten at the start only after a patch that did not
// finish, and then only from a record read from flash.
TEST_F(Rip, StartFinishesTheEnvironmentOfAnInterruptedPatchOnly)
{
    using Vars = std::map<std::string, std::string>;
    // Each case sets the environment as a patch cut at some point would leave it, then starts a
    // process and checks which values init writes back.
    const Vars old_env = {{"gw_board_id", "test_board_a"},
                          {"ethaddr", "00:1a:2b:3c:4d:5e"},
                          {"ethaddr_count", "8"},
                          {"gw_serial_number", "SN-0042"}};
    // Copies old_env with the given variables added or replaced.
    auto with = [&](Vars extra) {
        Vars v = old_env;
        for (auto& [k, x] : extra)
            v[k] = x;
        return v;
    };
    const struct {
        const char* what;
        bool patched; // the record holds SN-NEW and MAC ...:5f, else the partition is blank
        Vars env;
        const char* serial_after;
        const char* mac_after;
        const char* pending_after; // nullptr: never set
    } cases[] = {
        {"patch cut before the environment", true, with({{"gw_rip_env_pending", "1"}}), "SN-NEW",
         "00:1a:2b:3c:4d:5f", ""},
        {"patch cut after the serial number", true,
         with({{"gw_rip_env_pending", "1"}, {"gw_serial_number", "SN-NEW"}}), "SN-NEW", "00:1a:2b:3c:4d:5f", ""},
        {"variables missing", true, Vars{{"gw_board_id", "test_board_a"}, {"gw_rip_env_pending", "1"}}, "SN-NEW",
         "00:1a:2b:3c:4d:5f", ""},
        {"no marker: values set by hand stay", true, old_env, "SN-0042", "00:1a:2b:3c:4d:5e", nullptr},
        {"marker cleared", true, with({{"gw_rip_env_pending", ""}}), "SN-0042", "00:1a:2b:3c:4d:5e", ""},
        {"rebuilt record: taken from the environment", false, with({{"gw_rip_env_pending", "1"}}), "SN-0042",
         "00:1a:2b:3c:4d:5e", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gw_mtd_sim_reset();
        add_device(kRo, nand(4));
        add_device(kRw, nor(2));
        env_.reset(old_env);
        new_process();
        // Two patches put SN-NEW and a MAC ending in 5f in the record while the environment still
        // holds the old values.
        if (c.patched) {
            ASSERT_EQ(gw_mw_api_rip_init(), 0);
            ASSERT_EQ(gw_mw_api_rip_patch(kSerial, "SN-NEW", 6), 0);
            const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};
            ASSERT_EQ(gw_mw_api_rip_patch(kMac, mac, 6), 0);
        }
        env_.reset(c.env);
        new_process();
        {
            StderrCapture quiet;
            ASSERT_EQ(gw_mw_api_rip_init(), 0);
        }
        auto vars = env_.printenv();
        EXPECT_EQ(vars["gw_serial_number"], c.serial_after);
        EXPECT_EQ(vars["ethaddr"], c.mac_after);
        EXPECT_EQ(vars["ethaddr_count"], "8");
        // count tells an absent marker from an empty one: a finished start leaves the marker
        // present but empty, and none of these starts creates one where it was absent.
        EXPECT_EQ(vars.count("gw_rip_env_pending") != 0, c.pending_after != nullptr);
        if (c.pending_after) {
            EXPECT_EQ(vars["gw_rip_env_pending"], c.pending_after);
        }
    }
}

TEST_F(Rip, AStartThatCannotReachTheEnvironmentKeepsTheMarker)
{
    ASSERT_EQ(gw_mw_api_rip_init(), 0);
    ASSERT_EQ(gw_mw_api_rip_patch(kSerial, "SN-NEW", 6), 0);
    auto vars = env_.printenv();
    // Puts the environment back as a patch cut after the record but before the variables would
    // leave it.
    vars["gw_serial_number"] = "SN-0042";
    vars["gw_rip_env_pending"] = "1";
    env_.reset(vars);
    new_process();
    // A cut after zero mutations makes the environment's first store fail.
    gw_mtd_sim_power_cut_after(0); // the environment's store goes nowhere
    StderrCapture err;
    EXPECT_EQ(gw_mw_api_rip_init(), 0) << "the fields are still served";
    EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_rip_init", "Update of NVRAM from RIP content failed."), 1)
        << err.text();
    gw_mtd_sim_power_restore();
    // The same process serves the patched record without a new init, and the marker stays "1", so
    // the next start retries.
    EXPECT_EQ(read_text(kSerial), "SN-NEW");
    EXPECT_EQ(env_.printenv()["gw_rip_env_pending"], "1");
    new_process();
    ASSERT_EQ(gw_mw_api_rip_init(), 0);
    vars = env_.printenv();
    EXPECT_EQ(vars["gw_serial_number"], "SN-NEW");
    // With power back, the next start writes the serial number and clears the marker to empty.
    EXPECT_EQ(vars["gw_rip_env_pending"], "");
}

// First use cut by power at every erase and write: the next start finishes
// the interrupted rebuild, and both records then hold the defaults.
TEST_F(Rip, PowerCutDuringFirstUseIsCompletedOnTheNextStart)
{
    Bytes ro_good, rw_good;
    for (long cut = 0;; ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut));
        gw_mtd_sim_reset();
        add_device(kRo, nand(4));
        add_device(kRw, nor(2));
        gw_mw_api_rip_test_reset();
        gw_mtd_sim_power_cut_after(cut);
        int rc;
        {
            StderrCapture quiet;
            rc = gw_mw_api_rip_init();
        }
        const bool was_cut = gw_mtd_sim_power_is_cut();
        gw_mtd_sim_power_restore();
        if (!was_cut) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(cut, 12) << "4 + 2 blocks: an erase and a write each";
            break;
        }
        // The next start must complete the interrupted rebuild, and a third start must find
        // nothing left to write.
        new_process();
        {
            StderrCapture quiet;
            ASSERT_EQ(gw_mw_api_rip_init(), 0);
        }
        EXPECT_EQ(read_text(kSerial), "SN-0042");
        EXPECT_EQ(read_text(kHw), "HW-A-1.0");
        EXPECT_EQ(read_text(kUseDate), "");
        new_process();
        const unsigned long before = gw_mtd_sim_mutations();
        ASSERT_EQ(gw_mw_api_rip_init(), 0);
        EXPECT_EQ(gw_mtd_sim_mutations(), before) << "complete after one more start";
        ASSERT_LT(cut, 100);
    }
}

TEST_F(Rip, FailedWriteLeavesTheValueAsOnFlash)
{
    chip().rip_wo_msk = 0x400000;
    ASSERT_EQ(gw_mw_api_rip_init(), 0);
    for (unsigned b = 0; b < 2; ++b)
        gw_mtd_sim_set_faults(kRw, b, GW_MTD_SIM_FAULT_WRITE);
    {
        StderrCapture quiet;
        EXPECT_EQ(gw_mw_api_rip_write(kUseDate, "2026-01-01", 10), -4);
        EXPECT_EQ(gw_mw_api_rip_patch(kUseDate, "2026-02-02", 10), -4);
    }
    // Neither failed call changed what this process reads back.
    EXPECT_EQ(read_text(kUseDate), "") << "a value that is not on flash is not read";
    for (unsigned b = 0; b < 2; ++b)
        gw_mtd_sim_set_faults(kRw, b, 0);
    // Neither failure stored a value, so the write-once field is still free.
    EXPECT_EQ(gw_mw_api_rip_write(kUseDate, "2026-03-03", 10), 0) << "write-once field still free";
    new_process();
    EXPECT_EQ(read_text(kUseDate), "2026-03-03");
}

// With the environment unwritable the marker cannot be stored: a patch of
// the read-only record then writes nothing and fails, so that record and
// environment never part for good. A patch of the read-write record needs
// no marker.
TEST_F(Rip, PatchWithTheEnvironmentUnwritableWritesNothing)
{
    ASSERT_EQ(gw_mw_api_rip_init(), 0);
    auto ro = [&] {
        auto b = block(kRo, 0);
        return Bytes(b.begin(), b.end());
    };
    const Bytes ro_before = ro();
    const unsigned long before = gw_mtd_sim_mutations();
    // A missing config file makes the environment unwritable, so the marker that a read-only patch
    // needs can not be stored.
    fw_env_set_config_path("/nonexistent/fw_env.config");
    {
        StderrCapture err;
        EXPECT_EQ(gw_mw_api_rip_patch(kSerial, "SN-NEW", 6), -1);
        EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_rip_patch", "Update of NVRAM from patched RIP content failed."),
                  1)
            << err.text();
    }
    EXPECT_EQ(gw_mtd_sim_mutations(), before) << "nothing written to flash";
    EXPECT_EQ(ro(), ro_before);
    EXPECT_EQ(read_text(kSerial), "SN-0042") << "nor to the process's image";
    // A patch of use_date in the read-write record still succeeds, since it needs no marker.
    EXPECT_EQ(gw_mw_api_rip_patch(kUseDate, "2026-01-01", 10), 0);
    // Points the environment back at the temporary config before the starts below.
    fw_env_set_config_path(env_.config().c_str());

    // Two starts later record and environment still agree.
    for (int start = 0; start < 2; ++start) {
        new_process();
        ASSERT_EQ(gw_mw_api_rip_init(), 0);
    }
    EXPECT_EQ(read_text(kSerial), "SN-0042");
    EXPECT_EQ(read_text(kUseDate), "2026-01-01");
    auto vars = env_.printenv();
    EXPECT_EQ(vars["gw_serial_number"], "SN-0042");
    // No start added a marker, since no patch was left unfinished.
    EXPECT_EQ(vars.count("gw_rip_env_pending"), 0u);

    // Once it is writable again the same patch goes through.
    EXPECT_EQ(gw_mw_api_rip_patch(kSerial, "SN-NEW", 6), 0);
    new_process();
    EXPECT_EQ(read_text(kSerial), "SN-NEW");
    EXPECT_EQ(env_.printenv()["gw_serial_number"], "SN-NEW");
}

} // namespace
