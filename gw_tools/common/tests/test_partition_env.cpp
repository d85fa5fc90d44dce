// The bridge between the read-only information record, the bootloader
// environment and the boot-options partition.
#include <fcntl.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fw_env.h"
#include "gw_partition.h"
#include "gw_test/fw_env.h"
#include "gw_test/mtd.h"
#include "gw_test/stderr.h"

using namespace gw::test;

namespace {

using Vars = std::map<std::string, std::string>;

// The read-only information record as bytes; the bridge reads and writes
// serial_number @4 (31), mac_addr_base @35 (6), mac_addr_nb @44 (u32 LE).
struct Rip {
    // A zero-filled record large enough to be viewed as a GW_RIP_RO through get().
    std::array<uint8_t, 8192> bytes{};
    GW_RIP_RO* get() { return reinterpret_cast<GW_RIP_RO*>(bytes.data()); }
    // All 31 bytes are returned, embedded NULs included, so the tests compare the whole field.
    std::string serial() const { return std::string(reinterpret_cast<const char*>(&bytes[4]), 31); }
    // At most 31 bytes are copied and no terminator is added, so a shorter string leaves the old
    // bytes after it.
    void set_serial(const std::string& s) { std::memcpy(&bytes[4], s.data(), std::min<size_t>(31, s.size())); }
    std::array<uint8_t, 6> mac() const { return {bytes[35], bytes[36], bytes[37], bytes[38], bytes[39], bytes[40]}; }
    // Little-endian assembly; the top byte is widened to uint32_t before the shift so that 0xFF <<
    // 24 does not overflow int.
    uint32_t count() const { return bytes[44] | bytes[45] << 8 | bytes[46] << 16 | uint32_t{bytes[47]} << 24; }
};

const std::array<uint8_t, 6> mac1 = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

TEST(EnvBridge, RecordToEnvironmentAndBack)
{
    TempEnv env;
    Rip rip;
    std::memcpy(&rip.bytes[35], mac1.data(), 6);
    rip.bytes[44] = 8;
    // The environment takes the serial only up to the first NUL, so "SN1\0junk" becomes SN1.
    rip.set_serial(std::string("SN1\0junk", 8));
    EXPECT_EQ(gw_update_nvram_from_rip_ro(rip.get()), 0);
    auto vars = env.printenv();
    // The MAC is written in lowercase, colon-separated form.
    EXPECT_EQ(vars["ethaddr"], "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(vars["ethaddr_count"], "8");
    EXPECT_EQ(vars["gw_serial_number"], "SN1");
    Rip back;
    EXPECT_EQ(gw_update_rip_ro_from_nvram(back.get()), 0);
    EXPECT_EQ(back.mac(), mac1);
    EXPECT_EQ(back.count(), 8u);
    // The record read back was zero-filled, so the field begins with SN1 followed by a NUL.
    EXPECT_EQ(back.serial().substr(0, 4), std::string("SN1\0", 4));

    // All 31 bytes used, no terminator in the record: no over-read.
    const std::string full(31, 'Z');
    // All 31 serial bytes are used with no terminator, and the count is at its maximum.
    rip.set_serial(full);
    rip.bytes[44] = 0xFF;
    rip.bytes[45] = 0xFF;
    rip.bytes[46] = 0xFF;
    rip.bytes[47] = 0xFF;
    EXPECT_EQ(gw_update_nvram_from_rip_ro(rip.get()), 0);
    vars = env.printenv();
    EXPECT_EQ(vars["gw_serial_number"], full);
    // The count is printed as an unsigned value: 0xFFFFFFFF gives 4294967295.
    EXPECT_EQ(vars["ethaddr_count"], "4294967295");
    EXPECT_EQ(gw_update_nvram_from_rip_ro(nullptr), -1);
}

TEST(EnvBridge, SerialWithALineBreakPlantsNothing)
{
    // A serial holding a line break is refused with -1: no bootcmd variable appears and the old
    // serial is kept, while the MAC from the zeroed record is still stored.
    TempEnv env(Vars{{"gw_serial_number", "OLD"}});
    Rip rip;
    rip.set_serial("a\nbootcmd=evil");
    StderrCapture err;
    EXPECT_EQ(gw_update_nvram_from_rip_ro(rip.get()), -1) << "the refused variable is reported";
    auto vars = env.printenv();
    EXPECT_EQ(vars.count("bootcmd"), 0u);
    EXPECT_EQ(vars["gw_serial_number"], "OLD");
    EXPECT_EQ(vars["ethaddr"], "00:00:00:00:00:00");
}

TEST(EnvBridge, EthaddrParsing)
{
    // Six hex pairs with any single separator are accepted; a short last pair, a trailing
    // separator or space, a non-hex digit, an empty value or an unset variable all fail.
    const std::string mac_line = "MAC address not set properly in environment variables.";
    const struct {
        const char* value;  // nullptr: unset
        bool ok;
    } cases[] = {
        {"00:1A:2b:3C:4d:5E", true},  {"00-1a-2b-3c-4d-5e", true}, {"00.1a 2b_3c:4d|5e", true},
        {"00:1a:2b:3c:4d:5", false},  {"00:1a:2b:3c:4d:5e:", false}, {nullptr, false},
        {"0g:1a:2b:3c:4d:5e", false}, {"00:1a:2b:3c:4d:5 ", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        Vars vars{{"ethaddr_count", "4"}, {"gw_serial_number", "S"}};
        if (c.value)
            vars["ethaddr"] = c.value;
        TempEnv env(vars);
        Rip rip;
        // Filled with 0xEE so that any byte written on failure shows up.
        rip.bytes.fill(0xEE);
        const Rip before = rip;
        StderrCapture err;
        EXPECT_EQ(gw_update_rip_ro_from_nvram(rip.get()), c.ok ? 0 : -1);
        if (c.ok) {
            EXPECT_EQ(rip.mac(), mac1);
        } else {
            EXPECT_EQ(rip.bytes, before.bytes) << "record unchanged";
            EXPECT_EQ(count_errors(err.lines(), "gw_update_rip_ro_from_nvram", mac_line), 1) << err.text();
        }
    }
}

// The fields are taken in the order MAC, count, serial: each is stored when valid, and the first
// invalid one stops the rest and makes the call return -1.
TEST(EnvBridge, PartialRefreshKeepsWhatWasStored)
{
    {
        TempEnv env(Vars{{"ethaddr", "00:1a:2b:3c:4d:5e"}, {"ethaddr_count", ""}, {"gw_serial_number", "S"}});
        Rip rip;
        rip.bytes.fill(0xEE);
        StderrCapture err;
        EXPECT_EQ(gw_update_rip_ro_from_nvram(rip.get()), -1);
        EXPECT_EQ(count_errors(err.lines(), "gw_update_rip_ro_from_nvram",
                               "MAC address count not set properly in environment variable."),
                  1);
        EXPECT_EQ(rip.mac(), mac1);
        // The empty count stopped processing, so the count and serial bytes keep 0xEE.
        EXPECT_EQ(rip.count(), 0xEEEEEEEEu);
        EXPECT_EQ(rip.bytes[4], 0xEE);
    }
    {
        TempEnv env(Vars{{"ethaddr", "00:1a:2b:3c:4d:5e"}, {"ethaddr_count", "-1"}});
        Rip rip;
        rip.bytes.fill(0xEE);
        StderrCapture err;
        EXPECT_EQ(gw_update_rip_ro_from_nvram(rip.get()), -1);
        EXPECT_EQ(count_errors(err.lines(), "gw_update_rip_ro_from_nvram",
                               "Serial number is not set properly in environment variables."),
                  1);
        EXPECT_EQ(rip.mac(), mac1);
        // "-1" is stored as 0xFFFFFFFF, after which the unset serial fails.
        EXPECT_EQ(rip.count(), 0xFFFFFFFFu) << "the count is read as atoi reads it";
        EXPECT_EQ(rip.bytes[4], 0xEE);
    }
}

TEST(EnvBridge, SerialCopy)
{
    // Each case starts from this 31-byte serial.
    const std::string old = "XYZWVUTSRQPONMLKJIHGFEDCBA01234";  // 31 bytes
    const struct {
        std::string value;
        std::string expect;  // the 31-byte field afterwards
        const char* count;
        uint32_t count_expect;
    } cases[] = {
        {std::string(31, 'A'), std::string(31, 'A'), "12abc", 12},
        {std::string(40, 'B'), std::string(31, 'B'), "007", 7},
        {"AB", std::string("AB\0", 3) + old.substr(3), "x", 0},
        {"\xff" "CD", old, "99999999999", 0x7FFFFFFF},
        {"AB\xff" "CD", std::string("AB\0", 3) + old.substr(3), "1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        TempEnv env(Vars{{"ethaddr", "00:1a:2b:3c:4d:5e"}, {"ethaddr_count", c.count}, {"gw_serial_number", c.value}});
        Rip rip;
        rip.set_serial(old);
        rip.bytes[35] = 0x77;
        EXPECT_EQ(gw_update_rip_ro_from_nvram(rip.get()), 0);
        EXPECT_EQ(rip.serial(), c.expect);
        EXPECT_EQ(rip.count(), c.count_expect);
        // Byte 3, just before the field, is never written.
        EXPECT_EQ(rip.bytes[3], 0);
        // The MAC is overwritten from the environment, whose first byte is 00.
        EXPECT_EQ(rip.bytes[35], 0x00);
    }
}

TEST(EnvBridge, RequestedBootBank)
{
    const struct {
        const char* value;
        int bank;  // 0: refused
    } cases[] = {{"1", 1}, {"2", 2}, {"0", 0}, {"3", 0}, {"12", 0}, {"", 0}, {" 1", 0}, {nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        Vars vars;
        if (c.value)
            vars["gw_requested_boot"] = c.value;
        TempEnv env(vars);
        int bank = 42;
        StderrCapture err;
        EXPECT_EQ(gw_get_initial_boot_image_partition(&bank), c.bank ? 0 : -1);
        // On refusal the caller's bank stays untouched.
        EXPECT_EQ(bank, c.bank ? c.bank : 42);
        if (!c.bank) {
            EXPECT_EQ(count_errors(err.lines(), "gw_get_initial_boot_image_partition",
                                   std::string("Value in environment variable is unexpected ") +
                                       (c.value ? c.value : "(null)") + "."),
                      1)
                << err.text();
        }
    }
    EXPECT_EQ(gw_get_initial_boot_image_partition(nullptr), -1);
}

TEST(EnvBridge, BootloaderVersionBuffer)
{
    const std::string v15(15, 'v'), v16(16, 'v');
    const struct {
        const char* value;
        bool null_buffer;
        int result;
        const char* line;
    } cases[] = {
        {v15.c_str(), false, 0, nullptr},
        {v16.c_str(), false, -1, "Bootloader version string is too long."},
        {nullptr, false, -1, "Unable to read bootloader version from environment."},
        {v15.c_str(), true, -1, "Buffer to store bootloader version is NULL."},
    };
    for (const auto& c : cases) {
        Vars vars;
        if (c.value)
            vars["gw_boot_version"] = c.value;
        TempEnv env(vars);
        char buf[17];
        // Filled with '#' so that the check below shows that byte 16, past the size passed in, is
        // never written.
        std::memset(buf, '#', sizeof buf);
        StderrCapture err;
        // With a size of 16, 15 characters plus the terminator fit, and 16 characters are too
        // long.
        EXPECT_EQ(gw_get_bootloader_version(c.null_buffer ? nullptr : buf, 16), c.result);
        EXPECT_EQ(buf[16], '#');
        if (c.line) {
            EXPECT_EQ(count_errors(err.lines(), "gw_get_bootloader_version", c.line), 1) << err.text();
        } else {
            EXPECT_EQ(std::string(buf), v15);
        }
    }
}

TEST(EnvBridge, BoardNameMustFit)
{
    // The buffer must be 64 bytes: names up to 63 characters fit with their terminator, and 64 or
    // more are refused instead of being cut.
    for (size_t len : {1u, 63u, 64u, 100u}) {
        SCOPED_TRACE(len);
        const std::string name(len, 'b');
        TempEnv env(Vars{{"gw_board_id", name}});
        char buf[64 + 8];
        std::memset(buf, '#', sizeof buf);
        StderrCapture err;
        int rc = gw_get_board_name(buf);
        // Nothing from byte 64 on is ever written.
        EXPECT_TRUE(std::all_of(buf + 64, buf + sizeof buf, [](char c) { return c == '#'; }));
        if (len < 64) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(std::string(buf), name);
        } else {
            EXPECT_EQ(rc, -1) << "a cut name could be another board's";
            EXPECT_EQ(count_errors(err.lines(), "gw_get_board_name", "Could not read environment variables."), 1);
        }
    }
    // With gw_board_id unset, and with a null buffer, the call fails.
    TempEnv env;
    char buf[64];
    StderrCapture err;
    EXPECT_EQ(gw_get_board_name(buf), -1);
    EXPECT_EQ(gw_get_board_name(nullptr), -1);
}

class BootIndex : public MtdSimTest {};

// Both reads that fail (no device, then an erased device) set the index to 0 and return -1; once a
// valid boot record is written the stored index is returned.
TEST_F(BootIndex, ReadsAnyVersionAndForcesZeroOnFailure)
{
    const char* boot = "/dev/mtd_boot_opt";
    int idx = 7;
    {
        StderrCapture err;
        EXPECT_EQ(gw_get_boot_image_partition(&idx), -1);
        EXPECT_EQ(idx, 0);
        EXPECT_EQ(count_errors(err.lines(), "gw_get_boot_image_partition", "Can't open /dev/mtd_boot_opt for reading"), 1);
    }
    add_device(boot, nand(4, 16 * 1024));
    {
        idx = 7;
        StderrCapture err;
        EXPECT_EQ(gw_get_boot_image_partition(&idx), -1);
        EXPECT_EQ(idx, 0);
        EXPECT_EQ(count_errors(err.lines(), "gw_get_boot_image_partition", "Could not read boot partition index, force 0."),
                  1);
    }
    // A version-2 boot record with index 2; the writer stamps its CRC.
    std::vector<uint8_t> rec(1024, 0);
    // The boot index is the byte at offset 4 of the record.
    rec[4] = 2;
    {
        GW_Partition p{};
        p.dev_name = boot;
        p.gw_type = 5;
        p.gw_version = 2;
        p.gw_size = 1024;
        p.gw_csum = 1020;
        ASSERT_EQ(gw_init_partition(&p, -1), 0);
        Fd fd(boot, O_RDWR);
        ASSERT_EQ(gw_write_struct_partition(&p, rec.data(), fd.get()), 0);
    }
    idx = 7;
    EXPECT_EQ(gw_get_boot_image_partition(&idx), 0);
    EXPECT_EQ(idx, 2);
    EXPECT_EQ(gw_get_boot_image_partition(nullptr), -1);
}

}  // namespace
