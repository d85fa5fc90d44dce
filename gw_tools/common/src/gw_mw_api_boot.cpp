// Boot options: the boot-options record kept in a per-process context, and
// the mapping between modes and banks.
#include "gw_mw_api_boot.h"

#include "gw_error.h"
#include "gw_mtd.h"

#include <fcntl.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

// These asserts pin the 1024-byte record layout: boot index at byte 4, splash index at 8, CRC word
// at 1020. Init passes offsetof(crc) as gw_csum, so the CRC covers bytes 0 to 1019.
static_assert(sizeof(GW_Boot) == 1024);
static_assert(offsetof(GW_Boot, fields.boot_index) == 4);
static_assert(offsetof(GW_Boot, fields.splash_index) == 8);
static_assert(offsetof(GW_Boot, crc) == 1020);

namespace {

// Process-wide state: the partition geometry, the record this process last read or wrote, and the
// mode/bank maps. Only entries 1 and 2 of dmap and rmap are set here.
GW_Boot_Ctx gw_boot_ctx;

constexpr const char* kDev = "/dev/mtd_boot_opt";
// Written as the boot index by setmodefinalize. gw_mw_api_boot_getmode then reports it as not
// managed and returns -1, since only banks 1 and 2 map to a mode.
constexpr int kFinalized = 42;

// With crossed set, mode 1 is bank 2 and mode 2 is bank 1. This swap is its own inverse, so dmap
// (bank to mode) and rmap (mode to bank) always hold the same values. Example: initial bank 2
// gives rmap[1] = 2, so setmode(1) writes boot index 2.
void set_mapping(bool crossed)
{
    gw_boot_ctx.dmap[1] = gw_boot_ctx.rmap[1] = crossed ? 2 : 1;
    gw_boot_ctx.dmap[2] = gw_boot_ctx.rmap[2] = crossed ? 1 : 2;
}

bool ensure_init(const char* func)
{
    if (gw_mw_api_boot_init() == 0)
        return true;
    GW_ERROR_IN(func, "Could not initialize BOOT module.\n");
    return false;
}

// The record as flash holds it now (another process may have written it).
bool read_current(GW_Boot* rec)
{
    // Reads through a copy of the partition description, so the context's own copy is left as init
    // set it.
    GW_Partition p = gw_boot_ctx.partitions;
    int fd = gw_mtd_open(kDev, O_RDONLY);
    if (fd < 0)
        return false;
    bool ok = gw_read_struct_partition(&p, 1, rec, fd) == 0;
    gw_mtd_close(fd);
    return ok;
}

// Writes boot and splash indexes; the context takes them only once they are
// on flash, so a retry after a failure really writes.
int write_record(const char* func, int32_t boot_index, int32_t splash_index)
{
    // Value-initialised, so the pad and unused bytes go out as zero. The partition layer stamps
    // type, version and CRC.
    GW_Boot rec{};
    rec.fields.boot_index = boot_index;
    rec.fields.splash_index = splash_index;
    // Read-write: the partition layer reads its copy back.
    int fd = gw_mtd_open(kDev, O_RDWR);
    if (fd < 0) {
        GW_ERROR_IN(func, "Could not open device %s\n", kDev);
        return -1;
    }
    if (gw_write_struct_partition(&gw_boot_ctx.partitions, &rec, fd) != 0) {
        GW_ERROR_IN(func, "Could not write boot content to partition %s.\n", kDev);
        gw_mtd_close(fd);
        return -1;
    }
    gw_mtd_close(fd);
    gw_boot_ctx.boot = rec;
    return 0;
}

} // namespace

// Returns at once only after a full success. Every failure leaves initialized at 0, so the next
// call tries again from scratch.
int gw_mw_api_boot_init(void)
{
    if (gw_boot_ctx.initialized)
        return 0;
    gw_boot_ctx = GW_Boot_Ctx{};
    GW_Partition& p = gw_boot_ctx.partitions;
    p.dev_name = kDev;
    p.gw_type = 5;
    p.gw_version = 1;
    p.gw_size = sizeof(GW_Boot);
    p.gw_csum = offsetof(GW_Boot, crc);

    int fd = gw_mtd_open(kDev, O_RDWR);
    if (fd < 0) {
        GW_ERROR("Could not open %s\n", kDev);
        return -1;
    }
    if (gw_init_partition(&p, fd) != 0) {
        GW_ERROR("Could not initialize partition %s.\n", kDev);
        gw_mtd_close(fd);
        return -1;
    }
    // No valid version-1 record: a fresh one is written with splash index 0 and the boot index
    // from gw_get_boot_image_partition. If that read fails, the bank stays 0.
    if (gw_read_struct_partition(&p, 1, &gw_boot_ctx.boot, fd) != 0) {
        GW_ERROR("Could not read partition %s content.\n", kDev);
        // Keep the bank that a record of any version still tells.
        int bank = 0;
        gw_get_boot_image_partition(&bank);
        gw_boot_ctx.boot = GW_Boot{};
        gw_boot_ctx.boot.fields.boot_index = bank;
        gw_boot_ctx.boot.fields.splash_index = 0;
        if (gw_write_struct_partition(&p, &gw_boot_ctx.boot, fd) != 0) {
            GW_ERROR("Could not write boot content to partition %s.\n", kDev);
            gw_mtd_close(fd);
            return -1;
        }
    }
    // A failed read, or any answer other than 1 or 2, gives the straight mapping (mode 1 on bank
    // 1).
    int requested = 0;
    if (gw_get_initial_boot_image_partition(&requested) != 0)
        requested = 0;
    if (requested != 1 && requested != 2)
        GW_ERROR("Could not read initial partition, force default mapping.\n");
    set_mapping(requested == 2);
    gw_boot_ctx.initialized = 1;
    gw_mtd_close(fd);
    return 0;
}

int gw_mw_api_boot_getbootversion(char* version, int length)
{
    // The init result is ignored here. A negative length is clamped to 0 before the unsigned
    // conversion, so -1 becomes 0 rather than 4294967295.
    ensure_init(__func__);
    if (length < 0)
        length = 0;
    return gw_get_bootloader_version(version, unsigned(length));
}

int gw_mw_api_boot_getinitialmode(int* mode)
{
    ensure_init(__func__);
    int bank = 0;
    // Reports the raw bank, not mapped through dmap.
    if (!mode || gw_get_initial_boot_image_partition(&bank) != 0) {
        GW_ERROR("Could not read initial boot partition index.\n");
        return -1;
    }
    *mode = bank;
    return 0;
}

int gw_mw_api_boot_getmode(int* mode)
{
    // Without a mapping there is no mode to tell.
    if (!ensure_init(__func__) || !mode)
        return -1;
    int bank = 0;
    // The bank comes from flash through the environment bridge, not from the context image. Bank 0
    // (unset or unreadable) gives -1 without a log line.
    if (gw_get_boot_image_partition(&bank) != 0) {
        GW_ERROR("Could not read boot partition index.\n");
        return -1;
    }
    if (bank == 0)
        return -1;
    if (bank != 1 && bank != 2) {
        GW_ERROR("Boot partition index %d not managed.\n", bank);
        return -1;
    }
    *mode = gw_boot_ctx.dmap[bank];
    return 0;
}

int gw_mw_api_boot_setmode(int mode)
{
    if (!ensure_init(__func__))
        return -1;
    if (mode != 1 && mode != 2) {
        GW_ERROR("Unknown mode %d\n", mode);
        return -1;
    }
    int bank = gw_boot_ctx.rmap[mode];
    // "Already set" is judged on what flash holds now, not on our image.
    GW_Boot now;
    // Falls back to the context image when flash cannot be read now.
    const GW_Boot& cur = read_current(&now) ? now : gw_boot_ctx.boot;
    if (cur.fields.boot_index == bank) {
        // Resyncs the context with flash even when nothing is written.
        gw_boot_ctx.boot = cur;
        return 0;
    }
    return write_record(__func__, bank, cur.fields.splash_index);
}

int gw_mw_api_boot_setmodefinalize(void)
{
    if (!ensure_init(__func__))
        return -1;
    GW_Boot now;
    const GW_Boot& cur = read_current(&now) ? now : gw_boot_ctx.boot;
    // Always writes, even when the finalized value is already stored, and keeps the current splash
    // index.
    return write_record(__func__, kFinalized, cur.fields.splash_index);
}

int gw_mw_api_boot_getsplash(int* mode)
{
    if (!mode)
        return -1;
    if (!ensure_init(__func__)) {
        *mode = 0;
        return -1;
    }
    *mode = gw_boot_ctx.boot.fields.splash_index;
    return 0;
}

int gw_mw_api_boot_setsplash(int mode)
{
    if (!ensure_init(__func__))
        return -1;
    // Per the upgrade API, splash index where + 1 names the partition in use, so 1 and 2 select
    // splash1 and splash2.
    if (mode < 0 || mode > 2) {
        GW_ERROR("Unknown splash screen mode %d\n", mode);
        return -1;
    }
    GW_Boot now;
    const GW_Boot& cur = read_current(&now) ? now : gw_boot_ctx.boot;
    if (cur.fields.splash_index == mode) {
        gw_boot_ctx.boot = cur;
        return 0;
    }
    return write_record(__func__, cur.fields.boot_index, mode);
}

#ifdef GW_MTD_SIM
// Clearing initialized makes the next call reload from flash.
void gw_mw_api_boot_test_reset(void) { gw_boot_ctx = GW_Boot_Ctx{}; }
#endif
