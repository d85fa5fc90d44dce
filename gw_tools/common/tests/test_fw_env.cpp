// fw_getenv/fw_setenv over a real environment image (mkenvimage), checked
// with the bootloader tools (fw_printenv).
#include <gtest/gtest.h>

#include <string>

#include "fw_env.h"
#include "gw_mtd_sim.h"
#include "gw_test/fw_env.h"
#include "gw_test/stderr.h"

using namespace gw::test;

namespace {

TEST(FwEnv, GetTellsUnsetFromEmpty)
{
    TempEnv env({{"ethaddr", "00:1a:2b:3c:4d:5e"}, {"empty", ""}, {"spaced", "a b  c"}});
    const char* v = fw_getenv("ethaddr");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "00:1a:2b:3c:4d:5e");
    v = fw_getenv("empty");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "");
    EXPECT_STREQ(fw_getenv("spaced"), "a b  c");
    EXPECT_EQ(fw_getenv("missing"), nullptr);
    EXPECT_EQ(fw_getenv(nullptr), nullptr);
    EXPECT_EQ(fw_getenv(""), nullptr);
}

TEST(FwEnv, SetIsStoredAndSeenByTheBootloaderTools)
{
    TempEnv env({{"keep", "1"}, {"gw_board_id", "old"}});
    EXPECT_EQ(fw_setenv("gw_board_id", "new_board"), 0);
    EXPECT_EQ(fw_setenv("added", "x=y z"), 0);
    auto vars = env.printenv();
    EXPECT_EQ(vars["gw_board_id"], "new_board");
    EXPECT_EQ(vars["added"], "x=y z");
    EXPECT_EQ(vars["keep"], "1");
    EXPECT_STREQ(fw_getenv("added"), "x=y z");
}

// A control character in a value would show as a line of its own in the
// environment's text form: another variable planted by whoever set the value.
TEST(FwEnv, ControlCharactersAndBadNamesAreRefused)
{
    TempEnv env(std::map<std::string, std::string>{{"gw_serial_number", "SN0"}});
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"gw_serial_number", "a\nbootcmd=evil"},
        {"gw_serial_number", "a\rb"},
        {"gw_serial_number", "tab\there"},
        {"gw_serial_number", "esc\x1b[0m"},
        {"gw_serial_number", "del\x7f"},
        {"bootcmd=evil", "1"},
        {"a\nb", "1"},
        {"", "1"},
    };
    for (const auto& c : cases) {
        StderrCapture err;
        EXPECT_EQ(fw_setenv(c.name, c.value), -1) << c.value;
        EXPECT_EQ(err.lines().size(), 1u);
    }
    EXPECT_EQ(fw_setenv("x", nullptr), -1);
    EXPECT_EQ(fw_setenv(nullptr, "x"), -1);
    auto vars = env.printenv();
    EXPECT_EQ(vars.size(), 1u);
    EXPECT_EQ(vars["gw_serial_number"], "SN0");
    // High bytes are not control characters: kept as they are.
    EXPECT_EQ(fw_setenv("gw_serial_number", "caf\xc3\xa9"), 0);
    EXPECT_STREQ(fw_getenv("gw_serial_number"), "caf\xc3\xa9");
}

TEST(FwEnv, MissingEnvironment)
{
    TempEnv env;
    fw_env_set_config_path("/nonexistent/fw_env.config");
    EXPECT_EQ(fw_getenv("ethaddr"), nullptr);
    EXPECT_EQ(fw_setenv("ethaddr", "1"), -1);
}

// The environment shares the flash: a power cut stops its store whole.
TEST(FwEnv, APowerCutStopsTheStore)
{
    TempEnv env(std::map<std::string, std::string>{{"gw_serial_number", "SN0"}});
    gw_mtd_sim_power_cut_after(0);
    EXPECT_EQ(fw_setenv("gw_serial_number", "SN1"), -1);
    EXPECT_TRUE(gw_mtd_sim_power_is_cut());
    gw_mtd_sim_power_restore();
    EXPECT_EQ(env.printenv()["gw_serial_number"], "SN0");
    gw_mtd_sim_power_cut_after(1);
    EXPECT_EQ(fw_setenv("gw_serial_number", "SN1"), 0);
    EXPECT_EQ(fw_setenv("gw_serial_number", "SN2"), -1);
    gw_mtd_sim_reset();
    EXPECT_EQ(env.printenv()["gw_serial_number"], "SN1");
}

}  // namespace
