// The simulated gateway behind the flash example: the MTD simulator's
// partitions, a bootloader environment in a temporary file, the running
// header, the board table and the images, built as the image tools build
// them (the test fixture).
#include "sim_gateway.h"

#include "fw_env.h"
#include "gw_board.h"
#include "gw_crc.h"
#include "gw_mtd.h"
#include "gw_mtd_sim.h"
#include "gw_mw_api_boot.h"
#include "gw_mw_api_rip.h"
#include "gw_mw_api_upgrade.h"
#include "image_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

// The board the example runs on; the information fields are those of its
// second chipset, firmware images name its id and chipset.
GW_Board board_list[] = {
    {"example_board", "EX", "HW-EX-1.0", 0x0E01, 2,
     {{0x0E10, 0, 128 * 1024, 0, 0, 0, nullptr, nullptr},
      {0x0E11, 0, 128 * 1024, 0x3FFFFFull, 0x400000ull, 0, "Residential gateway", "EX-1"}}},
};
// Must equal the number of entries in board_list, here one.
unsigned int board_nb = 1;

namespace {

// One NAND erase block, 131072 bytes; also the image spec's peb, so images are laid out in the
// blocks the simulated rootfs banks use.
constexpr uint32_t kPeb = 128 * 1024;
// 16384 bytes, the same size fw_env.config declares for env.bin at offset 0.
constexpr uint32_t kEnvSize = 0x4000;

// Holds env.bin and fw_env.config; sim_gateway_stop removes it only when it is not empty.
std::string env_dir;
gw::test::Image firmware;
gw::test::Bytes splash;

// nand(16) gives 16 × 128 KiB = 2 MiB erased in 128 KiB blocks, while nor(2) gives 2 × 64 KiB =
// 128 KiB erased in 64 KiB blocks.
gw_mtd_sim_geometry nand(unsigned blocks) { return {MTD_NANDFLASH, blocks * kPeb, kPeb, 2048, 64, 0}; }
gw_mtd_sim_geometry nor(unsigned blocks) { return {MTD_NORFLASH, blocks * 64 * 1024, 64 * 1024, 1, 0, 0}; }

gw::test::ImageSpec image_spec(const std::string& version)
{
    gw::test::ImageSpec spec;
    spec.peb = kPeb;
    // Board id, chipset index and chipset id match board_list's second chipset, so images built
    // from this spec are for this board.
    spec.board_id = 0x0E01;
    spec.chipset_idx = 2;
    spec.chipset_id = 0x0E11;
    spec.version = version;
    gw::test::Bytes app(300 * 1024);
    // A fixed pattern, so every run builds the same image: byte 4097 is (4097 × 7 + 1) mod 256 =
    // 8.
    for (size_t i = 0; i < app.size(); ++i)
        app[i] = uint8_t(i * 7 + i / 4096);
    spec.rootfs = {{"bin/app", app}, {"etc/version", gw::test::Bytes(version.begin(), version.end())}};
    return spec;
}

// An environment image as mkenvimage writes it: CRC-32 of the data area,
// then name=value pairs, each ended by a NUL, and an empty one.
bool write_env(const std::map<std::string, std::string>& vars)
{
    std::vector<uint8_t> img(kEnvSize, 0);
    // Pairs start after the 4-byte CRC; each pair's NUL and the final empty pair come from the
    // zero fill, and std::map puts names in sorted order.
    size_t at = 4;
    for (const auto& [name, value] : vars) {
        std::string pair = name + "=" + value;
        std::copy(pair.begin(), pair.end(), img.begin() + long(at));
        at += pair.size() + 1;
    }
    // The CRC covers bytes 4 to 0x3FFF and is stored least significant byte first in bytes 0 to 3.
    uint32_t crc = getcrc32(img.data() + 4, kEnvSize - 4, 0);
    for (int i = 0; i < 4; ++i)
        img[size_t(i)] = uint8_t(crc >> (8 * i));
    std::ofstream(env_dir + "/env.bin", std::ios::binary).write(reinterpret_cast<const char*>(img.data()), kEnvSize);
    std::ofstream(env_dir + "/fw_env.config") << env_dir << "/env.bin 0x0 0x4000\n";
    fw_env_set_config_path((env_dir + "/fw_env.config").c_str());
    // True when env.bin can be opened again, which is checked after the config path has already
    // been set.
    return bool(std::ifstream(env_dir + "/env.bin"));
}

// The boot options as the factory leaves them: bank 1, no splash.
bool write_boot_options()
{
    GW_Partition p{};
    p.dev_name = "/dev/mtd_boot_opt";
    p.gw_type = 5;
    p.gw_version = 1;
    p.gw_size = sizeof(GW_Boot);
    // The checksum's position inside GW_Boot, given as a byte offset.
    p.gw_csum = offsetof(GW_Boot, crc);
    int fd = gw_mtd_open(p.dev_name, O_RDWR);
    GW_Boot rec{};
    rec.fields.boot_index = 1;
    // The record is written only after the partition is opened and initialised; the descriptor is
    // closed whichever step failed.
    bool ok = fd >= 0 && gw_init_partition(&p, fd) == 0 && gw_write_struct_partition(&p, &rec, fd) == 0;
    if (fd >= 0)
        gw_mtd_close(fd);
    return ok;
}

}  // namespace

int sim_gateway_start(void)
{
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer is passed and then
    // kept as env_dir.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/gw-flash-example.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        return -1;
    env_dir = tmpl;
    if (!write_env({{"gw_board_id", "example_board"},
                    {"gw_boot_version", "boot-1.4"},
                    {"gw_requested_boot", "1"},
                    {"gw_serial_number", "SN-EX-0001"},
                    {"ethaddr", "02:00:00:3c:4d:50"},
                    {"ethaddr_count", "8"}}))
        return -1;

    // Clearing the simulator first means a second start does not find partitions left from an
    // earlier one.
    gw_mtd_sim_reset();
    const std::pair<const char*, gw_mtd_sim_geometry> parts[] = {
        {"/dev/mtd_rip_ro", nand(4)},         {"/dev/mtd_rip_rw", nor(2)},
        {"/dev/mtd_boot_opt", nor(2)},        {"/dev/mtd_rootfs", nand(16)},
        {"/dev/mtd_rootfs_update", nand(16)}, {"/dev/mtd_splash1", nor(2)},
        {"/dev/mtd_splash2", nor(2)},
    };
    for (const auto& [path, geometry] : parts)
        if (gw_mtd_sim_add(path, &geometry) != 0)
            return -1;
    try {
        // The running header says fw-1.0.0 while the downloadable image is fw-2.0.0, so the
        // upgrade goes to another version; fixture exceptions become -1.
        gw::test::Bytes hdr = gw::test::running_header(image_spec("fw-1.0.0"), "fw-1.0.0");
        if (gw_mtd_sim_add_file("/gw.hdr", hdr.data(), hdr.size()) != 0)
            return -1;
        firmware = gw::test::build_image(image_spec("fw-2.0.0"));
        gw::test::Bytes bitmaps(8 * 1024);
        for (size_t i = 0; i < bitmaps.size(); ++i)
            bitmaps[i] = uint8_t(i / 32);
        splash = gw::test::splash_record("logo-2", bitmaps);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sim_gateway: %s\n", e.what());
        return -1;
    }
    // Boot options are written last because they go through the /dev/mtd_boot_opt partition added
    // above.
    return write_boot_options() ? 0 : -1;
}

void sim_gateway_stop(void)
{
    // The library stops using the config path before its files are deleted.
    fw_env_set_config_path(nullptr);
    gw_mtd_sim_reset();
    std::error_code ec;
    if (!env_dir.empty())
        std::filesystem::remove_all(env_dir, ec);
    env_dir.clear();
}

const void* sim_gateway_firmware(size_t* len)
{
    *len = firmware.bytes.size();
    return firmware.bytes.data();
}

const void* sim_gateway_splash(size_t* len)
{
    *len = splash.size();
    return splash.data();
}

void sim_gateway_power_cut_after(long n) { gw_mtd_sim_power_cut_after(n); }

int sim_gateway_restart(void)
{
    // The flag is read before the power is restored; restoring it and setting the count to -1
    // leave no cut pending for the next run.
    const int was_cut = gw_mtd_sim_power_is_cut();
    gw_mtd_sim_power_restore();
    gw_mtd_sim_power_cut_after(-1);
    gw_mw_api_rip_test_reset();
    gw_mw_api_boot_test_reset();
    gw_mw_api_upgrade_test_reset();
    return was_cut;
}
