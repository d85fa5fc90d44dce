// Splash screens: the check table, writing, reading back, hostile headers.
#include "gw_crc.h"
#include "gw_mw_api_upgrade.h"
#include "gw_test/fw_env.h"
#include "gw_test/mtd.h"
#include "gw_test/stderr.h"
#include "image_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace gw::test;

namespace {

const char* kSplash1 = "/dev/mtd_splash1";
const char* kSplash2 = "/dev/mtd_splash2";
const char* kBootOpt = "/dev/mtd_boot_opt";

// After the edit, CRC-32 of bytes 0..1019 is stored big-endian in bytes 1020..1023; for example
// 0x12345678 is stored as 12 34 56 78. With fix_crc false the stale CRC is left, which makes a
// header CRC fault.
void reheader(Bytes& img, const std::function<void(Bytes&)>& f, bool fix_crc = true)
{
    f(img);
    if (fix_crc) {
        uint32_t crc = getcrc32(img.data(), 1020, 0);
        img[1020] = uint8_t(crc >> 24);
        img[1021] = uint8_t(crc >> 16);
        img[1022] = uint8_t(crc >> 8);
        img[1023] = uint8_t(crc);
    }
}

TEST(SplashCheck, Table)
{
    // A good record with a 5000-byte bitmap. Each case below is this record cut short or damaged
    // in one place.
    Bytes good = splash_record("logo-1", Bytes(5000, 0x3C));
    struct Case {
        const char* what;
        Bytes img;
        int cbmp;
        int rc;
    } cases[] = {
        {"good", good, 1, 0},
        {"header only", Bytes(good.begin(), good.begin() + 1024), 0, 0},
        {"too small", Bytes(good.begin(), good.begin() + 1023), 0, -1},
        {"wrong type", [&] { Bytes b = good; reheader(b, [](Bytes& x) { x[0] = 7; }); return b; }(), 1, -1},
        {"header crc", [&] { Bytes b = good; reheader(b, [](Bytes& x) { x[5] ^= 1; }, false); return b; }(), 1, -1},
        {"length", Bytes(good.begin(), good.end() - 1), 1, -1},
        {"negative size", [&] { Bytes b = good; reheader(b, [](Bytes& x) { x[36] = 0x80; }); return b; }(), 1, -1},
        {"bitmap crc", [&] { Bytes b = good; b[2000] ^= 1; return b; }(), 1, 0x10000},
        {"empty bitmaps", splash_record("none", {}), 1, 0},
    };
    for (const auto& c : cases) {
        GW_SPLASH out;
        StderrCapture quiet;
        EXPECT_EQ(gw_mw_api_upgrade_check_splash(c.img.data(), int(c.img.size()), &out, c.cbmp), c.rc) << c.what;
    }
    GW_SPLASH out;
    ASSERT_EQ(gw_mw_api_upgrade_check_splash(good.data(), int(good.size()), &out, 1), 0);
    EXPECT_EQ(out.fields.size, 5000);
    EXPECT_STREQ(out.fields.version, "logo-1");
    StderrCapture err;
    Bytes bad = good;
    // The header CRC is damaged and not repaired, so the stored CRC still matches the good record.
    reheader(bad, [](Bytes& x) { x[5] ^= 1; }, false);
    gw_mw_api_upgrade_check_splash(bad.data(), int(bad.size()), &out, 1);
    uint32_t computed = getcrc32(bad.data(), 1020, 0), stored = getcrc32(good.data(), 1020, 0);
    char line[128];
    // The expected line gives the CRC computed from the damaged header first and the stored one
    // second.
    std::snprintf(line, sizeof line, "Invalid checksum in splash screen header, read %08x, expected %08x.", computed,
                  stored);
    EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_upgrade_check_splash", line), 1) << err.text();
}

// Splash place 0 is a 4-block NOR device and place 1 a 4-block NAND device. SetUp selects splash
// index 0, so neither is shown and both can be written.
class Splash : public MtdSimTest {
protected:
    void SetUp() override
    {
        MtdSimTest::SetUp();
        gw_mw_api_upgrade_test_reset();
        add_device(kSplash1, nor(4));
        add_device(kSplash2, nand(4));
        select_splash(0);
    }
    // The boot options (boot index 1) choosing splash screen `index`.
    static void select_splash(int32_t index) { set_boot_options(1, index); }
    static std::string version(int where)
    {
        // Up to 32 version characters plus the terminator.
        char v[33];
        int rc = gw_mw_api_upgrade_get_splash_info(where, v);
        return rc == 0 ? std::string(v) : "<" + std::to_string(rc) + ">";
    }
    static Bytes cells_of(const char* dev) { return Bytes(cells(dev).begin(), cells(dev).end()); }
    void TearDown() override
    {
        gw_mw_api_upgrade_test_reset();
        MtdSimTest::TearDown();
    }
    TempEnv env_{{{"gw_requested_boot", "1"}}};
};

TEST_F(Splash, WriteThenReadTheVersionBack)
{
    std::string v32(32, 'V'); // fills the field, no terminator
    for (int where : {0, 1}) {
        Bytes img = splash_record(v32, Bytes(150000, uint8_t(where + 1)));
        StderrCapture quiet;
        ASSERT_EQ(gw_mw_api_upgrade_write_splash(where, img.data(), int(img.size())), 0) << where;
        char version[33];
        // The buffer is filled with 0x7F first, so if no terminator were written, std::string
        // would pick up extra characters and the comparison would fail.
        std::memset(version, 0x7F, sizeof version);
        ASSERT_EQ(gw_mw_api_upgrade_get_splash_info(where, version), 0);
        EXPECT_EQ(std::string(version), v32);
    }
}

TEST_F(Splash, RefusedPlacesAndSizes)
{
    Bytes img = splash_record("x", Bytes(10, 1));
    StderrCapture err;
    EXPECT_EQ(gw_mw_api_upgrade_write_splash(2, img.data(), int(img.size())), 0x10003);
    char v[33];
    EXPECT_EQ(gw_mw_api_upgrade_get_splash_info(-1, v), 0x10003);
    // A 256 KiB bitmap plus the header is more than the 4-block NOR place holds, so the write is
    // refused with 0x10001.
    Bytes huge = splash_record("x", Bytes(4 * 64 * 1024, 1));
    EXPECT_EQ(gw_mw_api_upgrade_write_splash(0, huge.data(), int(huge.size())), 0x10001);
    Bytes broken = img;
    // Changing the last bitmap byte spoils the bitmap check, so the write returns 0x10000.
    broken.back() ^= 1;
    EXPECT_EQ(gw_mw_api_upgrade_write_splash(0, broken.data(), int(broken.size())), 0x10000);
    // An unknown place is reported once, under write_splash and not under splash_partition.
    EXPECT_EQ(count_errors(err.lines(), "splash_partition", "Unknown place (2) to write splash screens to."), 0);
    EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_upgrade_write_splash", "Unknown place (2) to write splash screens to."), 1);
    EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_upgrade_write_splash", "Invalid image."), 1);
    // None of the refused calls erased or wrote anything.
    EXPECT_EQ(gw_mtd_sim_mutations(), 0u);
}

TEST_F(Splash, MissingSecondPartition)
{
    gw_mtd_sim_remove(kSplash2);
    Bytes img = splash_record("x", Bytes(10, 1));
    StderrCapture err;
    // A missing device counts as an unusable place: both writing and reading return 0x10003.
    EXPECT_EQ(gw_mw_api_upgrade_write_splash(1, img.data(), int(img.size())), 0x10003);
    char v[33];
    EXPECT_EQ(gw_mw_api_upgrade_get_splash_info(1, v), 0x10003);
    EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_upgrade_write_splash",
                           "Splash screen partition type 1 can not be accessed."),
              1);
}

TEST_F(Splash, HostileSizeOnFlashIsRefusedWithoutAllocating)
{
    Bytes img = splash_record("x", Bytes(100, 1));
    reheader(img, [](Bytes& x) {
        // The size becomes 0x7FFFFF00 and the CRC is fixed, so the header passes its CRC but gives
        // a size far beyond the partition. The read must refuse it with 0x10002.
        x[36] = 0x7F;
        x[37] = 0xFF;
        x[38] = 0xFF;
        x[39] = 0x00;
    });
    // Placed straight on flash, so get_splash_info meets the bad header without going through
    // write_splash.
    put(kSplash1, 0, img);
    char v[33];
    StderrCapture err;
    EXPECT_EQ(gw_mw_api_upgrade_get_splash_info(0, v), 0x10002);
    EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_upgrade_get_splash_info", "Invalid header in /dev/mtd_splash1."), 1);
}

TEST_F(Splash, DamagedStoredBitmapsAreReported)
{
    Bytes img = splash_record("x", Bytes(1000, 1));
    ASSERT_EQ(gw_mw_api_upgrade_write_splash(0, img.data(), int(img.size())), 0);
    // Byte 1500 lies past the 1024-byte header, inside the stored bitmap, so the content check
    // fails with 0x10002 while the header still reads.
    block(kSplash1, 0)[1500] ^= 0x10;
    char v[33];
    StderrCapture err;
    EXPECT_EQ(gw_mw_api_upgrade_get_splash_info(0, v), 0x10002);
    EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_upgrade_get_splash_info", "Invalid content in /dev/mtd_splash1."), 1);
}

// Splash index 1 shows the first splash partition, 2 the second, 0 none:
// the one shown is never rewritten, like the running bank.
TEST_F(Splash, TheSplashInUseIsNotWritten)
{
    Bytes img = splash_record("new", Bytes(3000, 9));
    const char* devs[] = {kSplash1, kSplash2};
    for (int where : {0, 1}) {
        // Splash index where + 1 shows this place. The write is refused with 0x10003 and leaves
        // the device and the mutation count unchanged, while the other place can still be written.
        select_splash(where + 1);
        gw_mw_api_upgrade_test_reset();
        Bytes before = cells_of(devs[where]);
        const unsigned long mutations = gw_mtd_sim_mutations();
        StderrCapture err;
        EXPECT_EQ(gw_mw_api_upgrade_write_splash(where, img.data(), int(img.size())), 0x10003) << where;
        EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_upgrade_write_splash",
                               "Splash screen partition type " + std::to_string(where) +
                                   " is in use and can not be written."),
                  1)
            << err.text();
        EXPECT_EQ(gw_mtd_sim_mutations(), mutations);
        EXPECT_EQ(cells_of(devs[where]), before);
        EXPECT_EQ(gw_mw_api_upgrade_write_splash(1 - where, img.data(), int(img.size())), 0) << where;
    }
}

// A power cut at every erase and write of a splash write: the splash in use
// and the boot options are untouched, success is only reported for a splash
// that reads back, and writing again after the cut completes it.
TEST_F(Splash, PowerCutSweep)
{
    const char* devs[] = {kSplash1, kSplash2};
    struct Case {
        const char* what;
        int where;  // written
        int shown;  // splash index in the boot options
    } cases[] = {
        {"NOR, other shown", 0, 2},
        {"NAND, other shown", 1, 1},
        {"NOR, none shown", 0, 0},
        {"NAND, none shown", 1, 0},
        {"NOR, itself shown", 0, 1},
        {"NAND, itself shown", 1, 2},
    };
    Bytes img = splash_record("new", Bytes(150000, 7)); // 3 NOR blocks, 2 NAND blocks
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int other = 1 - c.where;
        for (long cut = 0;; ++cut) {
            SCOPED_TRACE("cut after " + std::to_string(cut));
            // Each run starts from empty devices. Both old splashes are written while none is
            // shown, and only then is c.shown selected.
            gw_mtd_sim_reset();
            add_device(kSplash1, nor(4));
            add_device(kSplash2, nand(4));
            select_splash(0);
            gw_mw_api_upgrade_test_reset();
            for (int w : {0, 1}) {
                Bytes old = splash_record("old-" + std::to_string(w), Bytes(5000, uint8_t(w)));
                ASSERT_EQ(gw_mw_api_upgrade_write_splash(w, old.data(), int(old.size())), 0);
            }
            select_splash(c.shown);
            gw_mw_api_upgrade_test_reset();
            // Snapshots of the other place, the boot options and the target, taken just before the
            // cut is armed.
            const Bytes shown = cells_of(devs[other]), boot = cells_of(kBootOpt);
            const Bytes target = cells_of(devs[c.where]);
            gw_mtd_sim_power_cut_after(cut);
            int rc;
            {
                StderrCapture quiet;
                rc = gw_mw_api_upgrade_write_splash(c.where, img.data(), int(img.size()));
            }
            const bool was_cut = gw_mtd_sim_power_is_cut();
            gw_mtd_sim_power_restore();
            gw_mw_api_upgrade_test_reset();
            EXPECT_EQ(cells_of(devs[other]), shown);
            EXPECT_EQ(cells_of(kBootOpt), boot);
            // When the target is the splash shown, the write is refused before any flash
            // operation. It cannot be cut, so this case ends at cut 0.
            if (c.shown == c.where + 1) {
                EXPECT_EQ(rc, 0x10003);
                EXPECT_FALSE(was_cut);
                EXPECT_EQ(cells_of(devs[c.where]), target);
                break;
            }
            StderrCapture quiet;
            EXPECT_EQ(version(other), "old-" + std::to_string(other));
            if (rc == 0) {
                EXPECT_EQ(version(c.where), "new");
            } else {
                EXPECT_TRUE(was_cut);
            }
            if (!was_cut) {
                EXPECT_EQ(rc, 0);
                // 150000 bytes take at least 2 blocks, and each block needs an erase and a write,
                // so the first uncut run comes at cut 4 or later.
                EXPECT_GE(cut, 4) << "two blocks at least: an erase and a write each";
                break;
            }
            // Writing again after a cut must succeed and read back as "new", whatever the cut left
            // on flash.
            ASSERT_EQ(gw_mw_api_upgrade_write_splash(c.where, img.data(), int(img.size())), 0);
            EXPECT_EQ(version(c.where), "new");
            ASSERT_LT(cut, 100);
        }
    }
}

} // namespace
