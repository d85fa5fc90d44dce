// Bridge between the read-only information record and the bootloader
// environment, and the boot bank, board and bootloader readers.
#include <fcntl.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fw_env.h"
#include "gw_error.h"
#include "gw_mtd.h"
#include "gw_partition.h"
#include "gw_partition_io.h"

namespace {

// Places of the fields in the read-only information record.
constexpr size_t serial_offset = 4;
// The serial field spans bytes 4 to 34 and ends where the six MAC bytes begin at 35; the MAC count
// is a little-endian word at 44.
constexpr size_t serial_len = 31;
constexpr size_t mac_offset = 35;
constexpr size_t mac_len = 6;
constexpr size_t mac_nb_offset = 44;

// The largest buffer that gw_get_board_name fills, terminator included.
constexpr size_t board_name_size = 64;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "xx?xx?xx?xx?xx?xx" with any separators; false leaves `mac` alone.
bool parse_mac(const char* text, uint8_t mac[mac_len])
{
    // Example: "00:1a:2b:3c:4d:5e" is read through the digits at 3i and 3i+1 and gives byte 1 as
    // 0x1a; the caller's length check of 17 keeps index 16 in range.
    uint8_t out[mac_len];
    for (size_t i = 0; i < mac_len; ++i) {
        int hi = hex_digit(text[3 * i]), lo = hex_digit(text[3 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    std::memcpy(mac, out, mac_len);
    return true;
}

// atoi as a 32-bit C library reads it, without its overflow.
int decimal(const char* text)
{
    // Text that is not a number gives 0, and "5000000000" clamps to INT_MAX; a negative value
    // later stored as uint32_t wraps, so "-1" becomes 0xFFFFFFFF.
    long long n = std::strtoll(text, nullptr, 10);
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}

// The bridged variables, in the order they are set, and their texts as the
// record gives them.
constexpr size_t bridged_vars = 3;
constexpr const char* bridged_names[bridged_vars] = {"gw_serial_number", "ethaddr", "ethaddr_count"};

class BridgedTexts {
public:
    explicit BridgedTexts(const uint8_t* r)
    {
        // At most 31 bytes are copied into a zeroed 32-byte buffer, so the text is terminated even
        // when the field fills all 31 bytes.
        std::memcpy(serial_, r + serial_offset, strnlen(reinterpret_cast<const char*>(r + serial_offset), serial_len));
        const uint8_t* mac = r + mac_offset;
        // Lowercase and colon-separated: 17 characters, the exact form that
        // gw_update_rip_ro_from_nvram accepts back.
        std::snprintf(mac_, sizeof mac_, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                      mac[5]);
        std::snprintf(count_, sizeof count_, "%lu", static_cast<unsigned long>(gw::part::load_le32(r + mac_nb_offset)));
    }
    // The index order matches bridged_names: 0 serial, 1 MAC, 2 count.
    const char* value(size_t i) const { return i == 0 ? serial_ : i == 1 ? mac_ : count_; }

private:
    char serial_[serial_len + 1] = {};
    char mac_[20] = {};
    char count_[20] = {};
};

}  // namespace

int gw_update_nvram_from_rip_ro(const GW_RIP_RO* rip)
{
    if (rip == nullptr)
        return -1;
    const BridgedTexts t(reinterpret_cast<const uint8_t*>(rip));
    // Every variable is tried; any refusal is reported.
    int failed = 0;
    for (size_t i = 0; i < bridged_vars; ++i)
        failed |= fw_setenv(bridged_names[i], t.value(i)) != 0;
    return failed ? -1 : 0;
}

int gw_update_rip_ro_from_nvram(GW_RIP_RO* rip)
{
    if (rip == nullptr)
        return -1;
    // Fields are written as each variable is checked, so a failure on the count or the serial
    // leaves the MAC already changed in the record.
    auto* r = reinterpret_cast<uint8_t*>(rip);
    const char* v = fw_getenv("ethaddr");
    if (v == nullptr || std::strlen(v) != 17 || !parse_mac(v, r + mac_offset)) {
        GW_ERROR("MAC address not set properly in environment variables.\n");
        return -1;
    }
    v = fw_getenv("ethaddr_count");
    if (v == nullptr || *v == '\0') {
        GW_ERROR("MAC address count not set properly in environment variable.\n");
        return -1;
    }
    gw::part::store_le32(r + mac_nb_offset, static_cast<uint32_t>(decimal(v)));
    v = fw_getenv("gw_serial_number");
    if (v == nullptr) {
        GW_ERROR("Serial number is not set properly in environment variables.\n");
        return -1;
    }
    uint8_t* serial = r + serial_offset;
    // A 31-character value fills the field with no terminator, which BridgedTexts reads back
    // within its 31-byte limit; a shorter value copies its NUL and stops.
    for (size_t i = 0; i < serial_len; ++i) {
        auto c = static_cast<uint8_t>(v[i]);
        if (c == 0xFF) {
            // Erased flash: nothing was ever set, so the field stays.
            if (i > 0)
                serial[i] = 0;
            break;
        }
        serial[i] = c;
        if (c == 0)
            break;
    }
    return 0;
}

namespace gw::part {

int sync_nvram_from_rip_ro(const GW_RIP_RO* rip)
{
    if (rip == nullptr)
        return -1;
    const BridgedTexts t(reinterpret_cast<const uint8_t*>(rip));
    int failed = 0;
    for (size_t i = 0; i < bridged_vars; ++i) {
        const char* now = fw_getenv(bridged_names[i]);
        // An unset variable counts as different and is set; equal ones are not written again.
        if (now == nullptr || std::strcmp(now, t.value(i)) != 0)
            failed |= fw_setenv(bridged_names[i], t.value(i)) != 0;
    }
    return failed ? -1 : 0;
}

int read_boot_options(const char* func, uint8_t rec[boot_options_size])
{
    GW_Partition p{};
    p.dev_name = "/dev/mtd_boot_opt";
    // Type 5, version 1, and a 1024-byte record whose check word sits in the last four bytes, 1020
    // to 1023.
    p.gw_type = 5;
    p.gw_version = 1;
    p.gw_size = boot_options_size;
    p.gw_csum = boot_options_size - 4;
    int fd = gw_mtd_open(p.dev_name, O_RDONLY);
    if (fd < 0) {
        GW_ERROR_IN(func, "Can't open /dev/mtd_boot_opt for reading\n");
        return -1;
    }
    // -2 stays when the record read fails, which tells a missing record apart from an unusable
    // device.
    int rc = -2;
    if (gw_init_partition(&p, fd) != 0) {
        GW_ERROR_IN(func, "Could not initialize partition /dev/mtd_boot_opt.\n\n");
        rc = -1;
    } else if (gw_read_struct_partition(&p, GW_RECORD_ANY_VERSION, rec, fd) == 0) {
        rc = 0;
    }
    gw_mtd_close(fd);
    return rc;
}

}  // namespace gw::part

int gw_get_boot_image_partition(int* idx)
{
    if (idx == nullptr)
        return -1;
    // Callers take index 0 as "unknown" whatever went wrong.
    *idx = 0;
    uint8_t rec[gw::part::boot_options_size];
    int rc = gw::part::read_boot_options(__func__, rec);
    // Only a missing record gets this extra line; both failure codes return -1 with the index left
    // at 0.
    if (rc == -2)
        GW_ERROR("Could not read boot partition index, force 0.\n");
    if (rc != 0)
        return -1;
    *idx = static_cast<int32_t>(gw::part::load_le32(rec + 4));
    return 0;
}

int gw_get_initial_boot_image_partition(int* bank)
{
    if (bank == nullptr)
        return -1;
    const char* v = fw_getenv("gw_requested_boot");
    // Only the exact texts "1" and "2" pass, so the bank is always 1 or 2.
    if (v == nullptr || (std::strcmp(v, "1") != 0 && std::strcmp(v, "2") != 0)) {
        GW_ERROR("Value in environment variable is unexpected %s.\n", v ? v : "(null)");
        return -1;
    }
    *bank = v[0] - '0';
    return 0;
}

int gw_get_board_name(char* name)
{
    // A null buffer skips the lookup and is reported like a missing variable.
    const char* v = name ? fw_getenv("gw_board_id") : nullptr;
    // A cut name could be another board's: refuse what does not fit.
    if (v == nullptr || std::strlen(v) >= board_name_size) {
        GW_ERROR("Could not read environment variables.\n");
        return -1;
    }
    // Names are shorter than 64 characters, so at most 64 bytes, terminator included, are written.
    std::memcpy(name, v, std::strlen(v) + 1);
    return 0;
}

int gw_get_bootloader_version(char* version, unsigned int size)
{
    if (version == nullptr) {
        GW_ERROR("Buffer to store bootloader version is NULL.\n");
        return -1;
    }
    const char* v = fw_getenv("gw_boot_version");
    if (v == nullptr) {
        GW_ERROR("Unable to read bootloader version from environment.\n");
        return -1;
    }
    size_t need = std::strlen(v) + 1;
    // size counts the terminator: "2.1" needs 4 bytes, and a size of 0 always fails.
    if (need > size) {
        GW_ERROR("Bootloader version string is too long.\n");
        return -1;
    }
    std::memcpy(version, v, need);
    return 0;
}
