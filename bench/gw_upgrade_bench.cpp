// A 32 MiB firmware image taken through the whole upgrade call on the MTD
// simulator (check and digest in memory, flash with read-back, records found
// again on flash) beside MD5 alone over the same bytes, plus the flash and
// the full check of a stored image (as the version query makes it) on their
// own to show where the time goes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include "gw_md5.h"
#include "gw_mtd_sim.h"
#include "gw_mw_api_upgrade.h"
#include "gw_partition.h"
#include "image_fixture.h"

#include <mtd/mtd-user.h>

using gw::test::Bytes;

namespace {

constexpr uint32_t kPeb = 128 * 1024;
constexpr uint32_t kImageBlocks = 256; // 32 MiB
constexpr uint32_t kUpdateBlocks = 320; // 40 MiB, 4 % kept for bad blocks

// The image and the simulated devices, set up once for every benchmark.
struct Rig {
    Bytes image;
    bool ok = false;

    Rig()
    {
        gw::test::ImageSpec spec; // board 0x0A01, chipset 2 of the test board table
        spec.peb = kPeb;
        // One big file; its JFFS2 nodes cost a little over 1.6 %, so aim
        // below and correct by the blocks that come out.
        size_t content = size_t(kImageBlocks - 2) * kPeb * 4096 / (4096 + 68 + 16);
        std::mt19937 rng(7);
        for (int round = 0; round < 6; ++round) {
            Bytes file(content);
            for (auto& b : file)
                b = uint8_t(rng());
            spec.rootfs = {{"bin/firmware", std::move(file)}};
            image = gw::test::build_image(spec).bytes;
            long diff = long(image.size() / kPeb) - long(kImageBlocks);
            if (diff == 0)
                break;
            content -= size_t(diff) * kPeb * 4096 / 4180 + (diff > 0 ? 2048 : -2048);
        }
        if (image.size() != size_t(kImageBlocks) * kPeb)
            return;
        gw_mtd_sim_reset();
        gw_mtd_sim_geometry rootfs{MTD_NANDFLASH, 8 * kPeb, kPeb, 2048, 64, 0};
        gw_mtd_sim_geometry update{MTD_NANDFLASH, kUpdateBlocks * kPeb, kPeb, 2048, 64, 0};
        gw_mtd_sim_geometry splash{MTD_NORFLASH, 4 * 64 * 1024, 64 * 1024, 1, 0, 0};
        Bytes running = gw::test::running_header(spec);
        if (gw_mtd_sim_add("/dev/mtd_rootfs", &rootfs) != 0 ||
            gw_mtd_sim_add("/dev/mtd_rootfs_update", &update) != 0 ||
            gw_mtd_sim_add("/dev/mtd_splash1", &splash) != 0 || gw_mtd_sim_add("/dev/mtd_splash2", &splash) != 0 ||
            gw_mtd_sim_add_file("/gw.hdr", running.data(), running.size()) != 0)
            return;
        // Without a bootloader environment the default bank mapping holds
        // (image type 2 is the update partition); init says so once.
        gw_mw_api_upgrade_init();
        ok = true;
    }
};

Rig& rig()
{
    static Rig r;
    return r;
}

bool ready(benchmark::State& state)
{
    if (!rig().ok)
        state.SkipWithError("could not build the 32 MiB image or the simulated devices");
    return rig().ok;
}

void BM_gw_md5_image_32MiB(benchmark::State& state)
{
    if (!ready(state))
        return;
    const Bytes& img = rig().image;
    for (auto _ : state) {
        MD5_CTX ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, img.data(), unsigned(img.size()));
        MD5Final(&ctx);
        benchmark::DoNotOptimize(ctx.digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(img.size()));
}
BENCHMARK(BM_gw_md5_image_32MiB)->Unit(benchmark::kMillisecond);

// The public call: check and hash in memory, erase/write/read back every
// block, find the records again through the partition's layout.
void BM_upgrade_write_image_32MiB(benchmark::State& state)
{
    if (!ready(state))
        return;
    const Bytes& img = rig().image;
    for (auto _ : state) {
        int rc = gw_mw_api_upgrade_write_image(img.data(), int(img.size()));
        if (rc != 0) {
            state.SkipWithError("gw_mw_api_upgrade_write_image failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(img.size()));
}
BENCHMARK(BM_upgrade_write_image_32MiB)->Unit(benchmark::kMillisecond);

// Parts of the call: flashing alone (erase, write, read back and compare).
void BM_flash_only_32MiB(benchmark::State& state)
{
    if (!ready(state))
        return;
    const Bytes& img = rig().image;
    for (auto _ : state) {
        if (gw_flash_image_to_partition(img.data(), uint32_t(img.size())) != 0) {
            state.SkipWithError("gw_flash_image_to_partition failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(img.size()));
}
BENCHMARK(BM_flash_only_32MiB)->Unit(benchmark::kMillisecond);

// ... and the check of the stored image (read through the block source, MD5).
void BM_stored_check_32MiB(benchmark::State& state)
{
    if (!ready(state))
        return;
    const Bytes& img = rig().image;
    if (gw_flash_image_to_partition(img.data(), uint32_t(img.size())) != 0) {
        state.SkipWithError("gw_flash_image_to_partition failed");
        return;
    }
    char version[17];
    for (auto _ : state) {
        if (gw_mw_api_upgrade_get_partition_info(2, version) != 0) {
            state.SkipWithError("the stored image does not verify");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(img.size()));
}
BENCHMARK(BM_stored_check_32MiB)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
