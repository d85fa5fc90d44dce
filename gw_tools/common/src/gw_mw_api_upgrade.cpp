// Upgrade context, firmware image writing and the version queries.
#include "gw_error.h"
#include "gw_mtd.h"
#include "gw_upgrade_internal.h"

#include <fcntl.h>

#include <cstring>

namespace gw::upg {

namespace {
GW_Upgrade_Ctx gw_upgrade_ctx;
}

GW_Upgrade_Ctx& ctx() { return gw_upgrade_ctx; }

bool setup(const char* func)
{
    if (gw_mw_api_upgrade_init() == 0)
        return true;
    GW_ERROR_IN(func, "Could not initialize the library properly.\n");
    return false;
}

} // namespace gw::upg

using namespace gw::upg;

int gw_mw_api_upgrade_init(void)
{
    GW_Upgrade_Ctx& c = ctx();
    if (c.initialized)
        return 0;
    c = GW_Upgrade_Ctx{};
    const char* names[4] = {"/dev/mtd_rootfs", "/dev/mtd_rootfs_update", "/dev/mtd_splash1",
                            "/dev/mtd_splash2"};
    for (int i = 0; i < 4; ++i) {
        GW_Partition& p = c.partitions[i];
        p.dev_name = names[i];
        if (i >= kSplash1) {
            p.gw_type = i == kSplash1 ? 7 : 8;
            p.gw_version = 1;
            p.gw_size = 1024;
            p.gw_csum = 1020;
        }
        int fd = gw_mtd_open(p.dev_name, O_RDONLY);
        if (fd < 0) {
            GW_ERROR("Could not open %s, ignore partition %d\n", p.dev_name, i);
            p = GW_Partition{};
            continue;
        }
        if (gw_init_partition(&p, fd) != 0) {
            GW_ERROR("Could not read memory information for device %s, partition %d\n", p.dev_name, i);
            p = GW_Partition{};
        }
        gw_mtd_close(fd);
    }
    int requested = 0, booted = 0;
    if (gw_get_initial_boot_image_partition(&requested) != 0 || gw_get_boot_image_partition(&booted) != 0) {
        GW_ERROR("Can not read booted partition information, use default mapping.\n");
        requested = booted = 1;
    }
    c.dmap[0] = booted == requested ? kRootfs : kUpdate;
    c.dmap[1] = booted == requested ? kUpdate : kRootfs;
    c.initialized = 1;
    return 0;
}

int gw_mw_api_upgrade_write_image(const void* imgPtr, int imgLen)
{
    if (!setup(__func__))
        return GW_UPGRADE_INVALID;
    const GW_Partition& update = ctx().partitions[kUpdate];
    if (unsigned(imgLen) > update.usable_size) {
        GW_ERROR("Image too big for partition, %d bytes to store in %d bytes\n", imgLen, int(update.usable_size));
        return GW_UPGRADE_TOO_BIG;
    }
    GW_Header running;
    const GW_Board* board = nullptr;
    if (gw_mw_api_upgrade_read_current_header(&running, &board) != 0) {
        GW_ERROR("Could not read header from current partition\n");
        return GW_UPGRADE_BAD_STORED;
    }
    const uint32_t peb = board->chipsets[running.fields.chipset_idx - 1].peb_size;
    const uint32_t len = uint32_t(imgLen);
    // Nothing of the image is parsed before its length is known to hold two
    // whole erase blocks or more.
    if (!imgPtr || peb == 0 || len < 2 * uint64_t(peb) || len % peb != 0) {
        GW_ERROR("Invalid image length %d for erase blocks of %d bytes.\n", imgLen, int(peb));
        GW_ERROR("Image signature is invalid.\n");
        return GW_UPGRADE_INVALID;
    }
    if (check_ram_image(static_cast<const uint8_t*>(imgPtr), len, peb, running) != 0) {
        GW_ERROR("Image signature is invalid.\n");
        return GW_UPGRADE_INVALID;
    }
    if (gw_flash_image_to_partition(imgPtr, len) != 0)
        return GW_UPGRADE_INVALID;
    // The flasher read every block back and compared it with the image whose
    // digest was checked above: the stored bytes are the verified bytes, and
    // hashing them again would prove it only less surely. What the read-back
    // cannot show is whether the records are still found through the
    // partition's layout (bad blocks, erased blocks), as a later check finds
    // them: that is checked, without hashing the image a second time.
    if (check_nand_image(running, nullptr, false) != 0)
        return GW_UPGRADE_INVALID;
    return 0;
}

int gw_mw_api_upgrade_image_would_fit(const void*, int imgLen)
{
    if (!setup(__func__))
        return -1;
    return unsigned(imgLen) > ctx().partitions[kUpdate].usable_size ? -1 : 1;
}

namespace {
void copy_version(char* dst, const char* src, size_t max)
{
    size_t n = strnlen(src, max);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}
} // namespace

int gw_mw_api_upgrade_get_partition_info(int image_type, char* version)
{
    if (!version)
        return GW_UPGRADE_BAD_ARG;
    std::memset(version, 0, 17);
    if (!setup(__func__))
        return GW_UPGRADE_BAD_STORED;
    GW_Header running;
    if (gw_mw_api_upgrade_read_current_header(&running, nullptr) != 0) {
        GW_ERROR("Could not read header from current partition\n");
        return GW_UPGRADE_BAD_STORED;
    }
    if (image_type != 1 && image_type != 2)
        return GW_UPGRADE_BAD_ARG;
    if (ctx().dmap[image_type - 1] == kRootfs) {
        copy_version(version, running.fields.binary_version, sizeof running.fields.binary_version);
        return 0;
    }
    GW_Header stored;
    if (check_nand_image(running, &stored, true) != 0)
        return GW_UPGRADE_BAD_STORED;
    copy_version(version, stored.fields.binary_version, sizeof stored.fields.binary_version);
    return 0;
}

#ifdef GW_MTD_SIM
void gw_mw_api_upgrade_test_reset(void) { ctx() = GW_Upgrade_Ctx{}; }
#endif
