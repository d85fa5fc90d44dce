// Boot options: mapping, idempotence, finalize, rebuild, refusals, failures.
#include "gw_crc.h"
#include "gw_mw_api_boot.h"
#include "gw_test/fw_env.h"
#include "gw_test/mtd.h"
#include "gw_test/stderr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

using namespace gw::test;

namespace {

// Simulated boot options device. SetUp gives it three blocks, and each helper below reads or
// writes all three.
const char* kDev = "/dev/mtd_boot_opt";

class Boot : public MtdSimTest {
protected:
    void SetUp() override
    {
        MtdSimTest::SetUp();
        gw_mw_api_boot_test_reset();
        add_device(kDev, nand(3));
    }
    void TearDown() override
    {
        gw_mw_api_boot_test_reset();
        MtdSimTest::TearDown();
    }
    // Writes one record in the same host-order struct bytes to every block, with the CRC over the
    // first 1020 bytes. A version other than 1 makes a record that on_flash rejects.
    static void put_record(int32_t boot, int32_t splash, uint8_t version = 1)
    {
        GW_Boot r{};
        r.type = 5;
        r.version = version;
        r.fields.boot_index = boot;
        r.fields.splash_index = splash;
        r.crc = getcrc32(&r, 1020, 0);
        for (unsigned b = 0; b < 3; ++b)
            put(kDev, b, std::span(reinterpret_cast<const uint8_t*>(&r), sizeof r));
    }
    // The record every block holds; nullopt when they differ or are invalid.
    static std::optional<GW_Boot> on_flash()
    {
        GW_Boot first;
        for (unsigned b = 0; b < 3; ++b) {
            GW_Boot r;
            std::memcpy(&r, block(kDev, b).data(), sizeof r);
            if (r.crc != getcrc32(&r, 1020, 0) || r.type != 5 || r.version != 1)
                return std::nullopt;
            if (b == 0)
                first = r;
            else if (std::memcmp(&r, &first, sizeof r) != 0)
                return std::nullopt;
        }
        return first;
    }
    // Counts the changes the simulator has made to flash, so tests can tell a real write from a
    // skipped one.
    static unsigned mutations() { return unsigned(gw_mtd_sim_mutations()); }
    // Bank 1 is requested by default, which makes mode 1 map to bank 1 unless a test resets the
    // environment.
    TempEnv env_{{{"gw_requested_boot", "1"}, {"gw_boot_version", "U-Boot 2026.01"}}};
};

TEST_F(Boot, ModesMapToBanksByTheRequestedBank)
{
    struct Case {
        const char* requested; // nullptr: unset
        int mode;
        int bank;
    } cases[] = {{"1", 1, 1}, {"1", 2, 2}, {"2", 1, 2}, {"2", 2, 1}, {nullptr, 2, 2}, {"x", 1, 1}};
    for (const auto& c : cases) {
        // A fresh device and module state for each case keep one case's record and cached
        // environment from reaching the next.
        gw_mtd_sim_reset();
        add_device(kDev, nand(3));
        // Both branches give 3 - bank, so flash starts on the other bank and every case must
        // really write.
        put_record(c.mode == 1 ? 3 - c.bank : c.bank == 1 ? 2 : 1, 2); // the other bank
        if (c.requested)
            env_.reset({{"gw_requested_boot", c.requested}});
        else
            env_.reset({});
        gw_mw_api_boot_test_reset();
        StderrCapture quiet;
        ASSERT_EQ(gw_mw_api_boot_setmode(c.mode), 0);
        auto rec = on_flash();
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->fields.boot_index, c.bank) << (c.requested ? c.requested : "unset");
        EXPECT_EQ(rec->fields.splash_index, 2) << "the splash index is kept";
        int mode = 0;
        EXPECT_EQ(gw_mw_api_boot_getmode(&mode), 0);
        EXPECT_EQ(mode, c.mode);
    }
}

TEST_F(Boot, SettingWhatFlashHoldsWritesNothing)
{
    put_record(1, 1);
    ASSERT_EQ(gw_mw_api_boot_init(), 0);
    unsigned before = mutations();
    EXPECT_EQ(gw_mw_api_boot_setmode(1), 0);
    EXPECT_EQ(gw_mw_api_boot_setsplash(1), 0);
    // The stored bank is already 1, with 1 requested, and the stored splash is 1, so both calls
    // must return 0 without a single flash change.
    EXPECT_EQ(mutations(), before);
    EXPECT_EQ(gw_mw_api_boot_setsplash(2), 0);
    EXPECT_EQ(on_flash()->fields.boot_index, 1) << "setsplash keeps the boot index";
    int splash = -1;
    EXPECT_EQ(gw_mw_api_boot_getsplash(&splash), 0);
    EXPECT_EQ(splash, 2);
}

TEST_F(Boot, ChangesByAnotherProcessAreNotMistakenForOurs)
{
    put_record(1, 0);
    ASSERT_EQ(gw_mw_api_boot_init(), 0);
    // The module's copy from init still says bank 1. setmode(1) must compare with flash and not
    // with that copy, or it would skip the write and leave bank 2.
    put_record(2, 0); // another process switched banks
    EXPECT_EQ(gw_mw_api_boot_setmode(1), 0);
    EXPECT_EQ(on_flash()->fields.boot_index, 1);
}

TEST_F(Boot, FinalizeAlwaysWrites42)
{
    put_record(2, 1);
    ASSERT_EQ(gw_mw_api_boot_init(), 0);
    unsigned before = mutations();
    EXPECT_EQ(gw_mw_api_boot_setmodefinalize(), 0);
    unsigned one = mutations() - before;
    EXPECT_GT(one, 0u);
    EXPECT_EQ(gw_mw_api_boot_setmodefinalize(), 0);
    // Finalize writes even when flash already holds 42, so a second call costs exactly as many
    // changes as the first.
    EXPECT_EQ(mutations() - before, 2 * one);
    EXPECT_EQ(on_flash()->fields.boot_index, 42);
    EXPECT_EQ(on_flash()->fields.splash_index, 1);
    StderrCapture err;
    int mode = 0;
    // Index 42 has no mode to map to, so getmode fails and logs one line.
    EXPECT_EQ(gw_mw_api_boot_getmode(&mode), -1);
    EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_boot_getmode", "Boot partition index 42 not managed."), 1);
}

TEST_F(Boot, UnreadableRecordIsRebuiltKeepingTheBank)
{
    {
        StderrCapture err;
        // A blank device fails its read once, and init then writes a fresh record with boot and
        // splash index 0.
        ASSERT_EQ(gw_mw_api_boot_init(), 0); // blank
        EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_boot_init",
                               "Could not read partition /dev/mtd_boot_opt content."),
                  1);
    }
    ASSERT_TRUE(on_flash());
    EXPECT_EQ(on_flash()->fields.boot_index, 0);
    EXPECT_EQ(on_flash()->fields.splash_index, 0);
    {
        StderrCapture err;
        int mode = 0;
        // Boot index 0 is not mapped either, but this failure is silent.
        EXPECT_EQ(gw_mw_api_boot_getmode(&mode), -1);
        EXPECT_TRUE(err.lines().empty()) << err.text();
    }
    // A record of an unknown version is replaced, but its boot index 2 survives while the splash
    // index is reset to 0.
    put_record(2, 1, 2); // version 2
    gw_mw_api_boot_test_reset();
    StderrCapture quiet;
    ASSERT_EQ(gw_mw_api_boot_init(), 0);
    ASSERT_TRUE(on_flash());
    EXPECT_EQ(on_flash()->fields.boot_index, 2);
    EXPECT_EQ(on_flash()->fields.splash_index, 0);
}

TEST_F(Boot, RefusedValues)
{
    put_record(1, 0);
    StderrCapture err;
    EXPECT_EQ(gw_mw_api_boot_setmode(3), -1);
    EXPECT_EQ(gw_mw_api_boot_setsplash(3), -1);
    EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_boot_setmode", "Unknown mode 3"), 1);
    EXPECT_EQ(count_errors(err.lines(), "gw_mw_api_boot_setsplash", "Unknown splash screen mode 3"), 1);
}

// Setters need the device and fail. Queries answered from the environment still work even though
// each logs that the module could not be initialised.
TEST_F(Boot, WithoutTheDeviceSettersFailAndQueriesGoOn)
{
    gw_mtd_sim_remove(kDev);
    StderrCapture err;
    int v = 7;
    EXPECT_EQ(gw_mw_api_boot_setmode(1), -1);
    EXPECT_EQ(gw_mw_api_boot_setsplash(1), -1);
    EXPECT_EQ(gw_mw_api_boot_setmodefinalize(), -1);
    EXPECT_EQ(gw_mw_api_boot_getsplash(&v), -1);
    // getsplash clears its output to 0 even when it fails.
    EXPECT_EQ(v, 0);
    EXPECT_EQ(gw_mw_api_boot_getinitialmode(&v), 0);
    EXPECT_EQ(v, 1);
    char version[32];
    EXPECT_EQ(gw_mw_api_boot_getbootversion(version, sizeof version), 0);
    EXPECT_STREQ(version, "U-Boot 2026.01");
    EXPECT_EQ(gw_mw_api_boot_getmode(&v), -1) << "no mapping without a context";
    for (const char* f : {"gw_mw_api_boot_setmode", "gw_mw_api_boot_setsplash", "gw_mw_api_boot_getsplash",
                          "gw_mw_api_boot_getinitialmode", "gw_mw_api_boot_getmode"})
        EXPECT_EQ(count_errors(err.lines(), f, "Could not initialize BOOT module."), 1) << f;
}

// All three blocks refuse writes, so setmode(2) fails. The second call must write again rather
// than treat bank 2 as already stored.
TEST_F(Boot, FailedWriteIsRetriedForReal)
{
    put_record(1, 0);
    ASSERT_EQ(gw_mw_api_boot_init(), 0);
    for (unsigned b = 0; b < 3; ++b)
        gw_mtd_sim_set_faults(kDev, b, GW_MTD_SIM_FAULT_WRITE);
    {
        StderrCapture quiet;
        EXPECT_EQ(gw_mw_api_boot_setmode(2), -1);
    }
    for (unsigned b = 0; b < 3; ++b)
        gw_mtd_sim_set_faults(kDev, b, 0);
    put_record(1, 0); // the failed attempt left erased blocks behind
    EXPECT_EQ(gw_mw_api_boot_setmode(2), 0);
    EXPECT_EQ(on_flash()->fields.boot_index, 2);
}

TEST_F(Boot, PowerCutDuringSetmodeKeepsOldOrNew)
{
    // Cuts the power after 0, 1, 2 ... simulated flash steps. After any cut, the stored bank must
    // read as either the old value 1 or the new value 2.
    for (long cut = 0;; ++cut) {
        gw_mtd_sim_reset();
        add_device(kDev, nand(3));
        put_record(1, 1);
        gw_mw_api_boot_test_reset();
        ASSERT_EQ(gw_mw_api_boot_init(), 0);
        gw_mtd_sim_power_cut_after(cut);
        int rc;
        {
            StderrCapture quiet;
            rc = gw_mw_api_boot_setmode(2);
        }
        bool was_cut = gw_mtd_sim_power_is_cut();
        gw_mtd_sim_power_restore();
        // A count of -1 switches the cut off, so the following read sees flash as the cut left it.
        gw_mtd_sim_power_cut_after(-1);
        int bank = -1;
        {
            StderrCapture quiet;
            gw_get_boot_image_partition(&bank);
        }
        EXPECT_TRUE(bank == 1 || bank == 2) << "cut after " << cut << ": " << bank;
        if (rc == 0) {
            EXPECT_EQ(bank, 2);
        }
        // When no cut hit, setmode ran to the end, and that takes at least six steps. The bound of
        // 50 stops the loop if it never finishes.
        if (!was_cut) {
            EXPECT_GE(cut, 6);
            break;
        }
        ASSERT_LT(cut, 50);
    }
}

} // namespace
