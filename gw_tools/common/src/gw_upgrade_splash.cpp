// Splash screens: a big-endian header followed by its bitmaps, written from
// the first erase block of a splash partition.
#include "gw_crc.h"
#include "gw_error.h"
#include "gw_mtd.h"
#include "gw_partition_io.h"
#include "gw_upgrade_internal.h"

#include <fcntl.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

using namespace gw::upg;

namespace {

// The splash partition of `where`, or -1 after the line.
int splash_partition(const char* func, int where)
{
    // Only places 0 and 1 exist. Any other value is refused before partitions[] is indexed, so the
    // index this returns is always kSplash1 or kSplash2.
    if (where != 0 && where != 1) {
        GW_ERROR_IN(func, "Unknown place (%d) to write splash screens to.\n\n", where);
        return -1;
    }
    int index = where == 0 ? kSplash1 : kSplash2;
    // A null device name means the context found no such partition, so it is refused rather than
    // opened.
    if (!ctx().partitions[index].dev_name) {
        GW_ERROR_IN(func, "Splash screen partition type %d can not be accessed.\n", where);
        return -1;
    }
    return index;
}

} // namespace

// Copies the header into *splash and converts its size, bitmap checksum and CRC to host order in
// place. With cbmp nonzero it also requires size to equal the header plus the bitmaps and checks
// the bitmaps' CRC. Returns 0, -1 for a bad header or length, or GW_UPGRADE_INVALID for a bitmap
// CRC mismatch.
int gw_mw_api_upgrade_check_splash(const void* data, int size, GW_SPLASH* splash, int cbmp)
{
    if (!data || !splash)
        return -1;
    if (size < int(sizeof(GW_SPLASH))) {
        GW_ERROR("Image too small (%d bytes), does not contain splash screen header (%d bytes)\n", size,
                 int(sizeof(GW_SPLASH)));
        return -1;
    }
    std::memcpy(splash, data, sizeof *splash);
    if (splash->type != 6 || splash->version != 1) {
        GW_ERROR("Unknown header for splash screen, expected (%d,%d), read (%d,%d).\n", 6, 1, splash->type,
                 splash->version);
        return -1;
    }
    // The header CRC covers the bytes before the crc field as stored, so it is computed before the
    // byte swaps below change them.
    uint32_t calc = getcrc32(splash, offsetof(GW_SPLASH, crc), 0);
    splash->fields.size = int32_t(be32(uint32_t(splash->fields.size)));
    splash->fields.checksum = be32(splash->fields.checksum);
    splash->crc = be32(splash->crc);
    if (calc != splash->crc) {
        GW_ERROR("Invalid checksum in splash screen header, read %08x, expected %08x.\n", calc, splash->crc);
        return -1;
    }
    // With cbmp 0 only the header is checked, so a caller can pass just the header bytes, as
    // get_splash_info does on its first read.
    if (cbmp == 0)
        return 0;
    // 64-bit sum: a negative or huge header size must not wrap.
    int64_t expected = int64_t(splash->fields.size) + int64_t(sizeof(GW_SPLASH));
    // Example: a header size of 4096 makes a valid image exactly 4096 + sizeof(GW_SPLASH) bytes,
    // and one byte more or less is refused.
    if (splash->fields.size < 0 || expected != size) {
        GW_ERROR("Invalid length for image, expected %d bytes, received %d bytes.\n", int(expected), size);
        return -1;
    }
    const auto* bitmaps = static_cast<const uint8_t*>(data) + sizeof(GW_SPLASH);
    uint32_t bcrc = getcrc32(bitmaps, uint32_t(splash->fields.size), 0);
    if (bcrc != splash->fields.checksum) {
        GW_ERROR("Invalid CRC32 for bitmaps, expected %08x, calculated %08x.\n", splash->fields.checksum, bcrc);
        return GW_UPGRADE_INVALID;
    }
    return 0;
}

// Checks setup, that the target is not the splash being shown, that the image fits, and that its
// header and bitmaps are valid. Only then is the device opened and the whole image written.
// Returns 0 or a GW_UPGRADE_ code.
int gw_mw_api_upgrade_write_splash(int where, const void* imgPtr, int imgLen)
{
    if (!setup(__func__))
        return GW_UPGRADE_BAD_STORED;
    int index = splash_partition(__func__, where);
    if (index < 0)
        return GW_UPGRADE_BAD_ARG;
    // The splash the boot options choose (1: first, 2: second, 0: none) is
    // the one shown: like the running bank, it is never rewritten, so a cut
    // write can only cost the other one.
    uint8_t boot[gw::part::boot_options_size];
    // Place 0 matches a stored splash index of 1 and place 1 matches 2. If the boot options cannot
    // be read, the write is not refused on this ground.
    if (gw::part::read_boot_options(__func__, boot) == 0 &&
        int32_t(gw::part::load_le32(boot + 8)) == where + 1) {
        GW_ERROR("Splash screen partition type %d is in use and can not be written.\n", where);
        return GW_UPGRADE_BAD_ARG;
    }
    GW_Partition& p = ctx().partitions[index];
    // A negative imgLen turns into a large unsigned value here, so it is refused as too big before
    // any CRC runs over it.
    if (unsigned(imgLen) > p.usable_size) {
        GW_ERROR("Image too big for partition, %d bytes to store in %d bytes\n", imgLen, int(p.usable_size));
        return GW_UPGRADE_TOO_BIG;
    }
    GW_SPLASH hdr;
    if (gw_mw_api_upgrade_check_splash(imgPtr, imgLen, &hdr, 1) != 0) {
        GW_ERROR("Invalid image.\n");
        return GW_UPGRADE_INVALID;
    }
    // Read-write: the partition layer reads back what it wrote.
    int fd = gw_mtd_open(p.dev_name, O_RDWR);
    if (fd < 0) {
        GW_ERROR("Could not open %s\n", p.dev_name);
        return GW_UPGRADE_INVALID;
    }
    int rc = gw_write_buffer_partition(&p, imgPtr, uint32_t(imgLen), fd);
    // The device is closed before rc is examined, so it is released on both outcomes.
    gw_mtd_close(fd);
    if (rc != 0) {
        GW_ERROR("Could not write splash screen buffer to %s\n", p.dev_name);
        return GW_UPGRADE_INVALID;
    }
    return 0;
}

// Copies the stored splash's version string of place 0 or 1 into version. The buffer must hold the
// version field's size plus one terminator byte.
int gw_mw_api_upgrade_get_splash_info(int where, char* version)
{
    if (!setup(__func__) || !version)
        return GW_UPGRADE_BAD_ARG;
    int index = splash_partition(__func__, where);
    if (index < 0)
        return GW_UPGRADE_BAD_ARG;
    GW_Partition& p = ctx().partitions[index];
    int fd = gw_mtd_open(p.dev_name, O_RDONLY);
    if (fd < 0) {
        GW_ERROR("Could not open %s\n", p.dev_name);
        return GW_UPGRADE_BAD_ARG;
    }
    // Closes the device on every return below, including the error paths.
    struct Closer {
        int fd;
        ~Closer() { gw_mtd_close(fd); }
    } closer{fd};
    // The first read takes only the header, which gives the bitmap size before the whole image is
    // read.
    uint8_t head[sizeof(GW_SPLASH)];
    if (gw_read_buffer_partition(&p, head, sizeof head, fd) != 0) {
        GW_ERROR("Could not read splash header from %s\n", p.dev_name);
        return GW_UPGRADE_BAD_STORED;
    }
    GW_SPLASH hdr;
    if (gw_mw_api_upgrade_check_splash(head, sizeof head, &hdr, 0) != 0) {
        GW_ERROR("Invalid header in %s.\n", p.dev_name);
        return GW_UPGRADE_BAD_STORED;
    }
    // The size comes from flash: bounded by the partition before allocating.
    int64_t total = int64_t(hdr.fields.size) + int64_t(sizeof(GW_SPLASH));
    if (hdr.fields.size < 0 || total > int64_t(p.size)) {
        GW_ERROR("Invalid header in %s.\n", p.dev_name);
        return GW_UPGRADE_BAD_STORED;
    }
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size_t(total)]);
    if (!buf) {
        GW_ERROR("Could not read splash screen, allocation of %d bytes failed.\n", int(total));
        return GW_UPGRADE_BAD_STORED;
    }
    if (gw_read_buffer_partition(&p, buf.get(), uint32_t(total), fd) != 0) {
        GW_ERROR("Could not read splash screen from %s\n", p.dev_name);
        return GW_UPGRADE_BAD_STORED;
    }
    // The full check parses the header again from buf into hdr and verifies the bitmap CRC over
    // the whole stored image.
    if (gw_mw_api_upgrade_check_splash(buf.get(), int(total), &hdr, 1) != 0) {
        GW_ERROR("Invalid content in %s.\n", p.dev_name);
        return GW_UPGRADE_BAD_STORED;
    }
    // The field need not be terminated, because strnlen limits the copy to its size and a
    // terminator is always added.
    size_t n = strnlen(hdr.fields.version, sizeof hdr.fields.version);
    std::memcpy(version, hdr.fields.version, n);
    version[n] = '\0';
    return 0;
}
