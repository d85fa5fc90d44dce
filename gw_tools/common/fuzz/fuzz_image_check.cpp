// libFuzzer target: any bytes as a firmware image and as a splash screen.
// The image goes through the public upgrade call on a simulated device set
// up once; an image that passes the check is flashed and must then verify,
// and one that fails must leave the flash untouched.
#include "fuzz_board.h"
#include "gw_mtd_sim.h"
#include "gw_mw_api_upgrade.h"

#include <mtd/mtd-user.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using gw::fuzz::kPeb;

void setup()
{
    gw_mtd_sim_reset();
    gw_mtd_sim_geometry rootfs{MTD_NANDFLASH, 8 * kPeb, kPeb, 512, 16, 0};
    gw_mtd_sim_geometry update{MTD_NANDFLASH, 16 * kPeb, kPeb, 512, 16, 0};
    gw_mtd_sim_geometry splash{MTD_NORFLASH, 4 * kPeb, kPeb, 1, 0, 0};
    auto running = gw::test::running_header(gw::fuzz::image_spec());
    if (gw_mtd_sim_add("/dev/mtd_rootfs", &rootfs) != 0 || gw_mtd_sim_add("/dev/mtd_rootfs_update", &update) != 0 ||
        gw_mtd_sim_add("/dev/mtd_splash1", &splash) != 0 || gw_mtd_sim_add("/dev/mtd_splash2", &splash) != 0 ||
        gw_mtd_sim_add_file("/gw.hdr", running.data(), running.size()) != 0)
        __builtin_trap();
    gw_mw_api_upgrade_init();
}

// The whole upgrade call; a failure must not have touched the flash, a
// success must leave an image that the stored check accepts.
void upgrade(const uint8_t* img, size_t len)
{
    unsigned long before = gw_mtd_sim_mutations();
    int rc = gw_mw_api_upgrade_write_image(img, int(len));
    if (rc != 0 && gw_mtd_sim_mutations() != before)
        __builtin_trap();
    if (rc == 0) {
        char version[17];
        if (gw_mw_api_upgrade_get_partition_info(2, version) != 0)
            __builtin_trap();
    }
    if (gw_mtd_sim_open_fds() != 0)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (size > (1u << 20))
        return 0;
    upgrade(data, size);
    // Most lengths fail the length check alone: also try the bytes padded
    // with erased bytes to whole blocks.
    if (size % kPeb != 0) {
        std::vector<uint8_t> padded(data, data + size);
        padded.resize((size / kPeb + 1) * kPeb, 0xFF);
        upgrade(padded.data(), padded.size());
    }
    GW_SPLASH splash;
    gw_mw_api_upgrade_check_splash(data, int(size), &splash, 0);
    gw_mw_api_upgrade_check_splash(data, int(size), &splash, 1);
    return 0;
}
