// Whole-partition operations: the factory reset of the data partition and
// flashing a firmware image into the update partition.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "gw_error.h"
#include "gw_mtd.h"
#include "gw_partition.h"
#include "gw_partition_io.h"

using namespace gw::part;

namespace {

constexpr const char* data_dev = "/dev/mtd_data";
constexpr const char* update_dev = "/dev/mtd_rootfs_update";
// The flasher's helpers report in its name.
constexpr const char* flash_fn = "gw_flash_image_to_partition";

// A descriptor with no record to check; type 0 also leaves erase_cmd at -1 in gw_init_partition.
GW_Partition no_record(const char* dev)
{
    GW_Partition p{};
    p.dev_name = dev;
    p.gw_type = 0;
    p.gw_version = 0xFF;
    return p;
}

// Bad-block mark of the block at `off`: true when the block is to be passed.
bool pass_block(int fd, uint32_t off, const char* dev, const char* func)
{
    // An unreadable flag returns true as well, so that block is passed rather than erased or
    // written.
    int bad = bad_block(fd, off);
    if (bad < 0)
        GW_ERROR_IN(func, "Could not read bad block flag for bloc at %08x in %s.\n", off, dev);
    else if (bad > 0)
        GW_ERROR_IN(func, "Pass bad block at %08x in %s.\n", off, dev);
    return bad != 0;
}

int gw_erase_partition(const char* dev)
{
    GW_Partition p = no_record(dev);
    int fd = gw_mtd_open(dev, O_RDWR);
    if (fd < 0) {
        GW_ERROR("Can't open %s for writing.\n", dev);
        return -1;
    }
    if (gw_init_partition(&p, fd) != 0) {
        GW_ERROR("Could not initialize partition %s.\n", dev);
        gw_mtd_close(fd);
        return -1;
    }
    // Failures are counted and the walk goes on, so every good block still gets an erase attempt.
    int failures = 0;
    // The offset runs in 64 bits, so stepping past the last block cannot wrap before the loop
    // ends.
    for (uint64_t off = 0; off < p.size; off += p.peb_size) {
        const auto at = static_cast<uint32_t>(off);
        if (pass_block(fd, at, dev, __func__))
            continue;
        if (erase_block(fd, at, p.peb_size) != 0) {
            GW_ERROR("Could not erase block at %08x in %s.\n", at, dev);
            ++failures;
        }
    }
    gw_mtd_close(fd);
    return failures ? -1 : 0;
}

// Writes the chunks into the good blocks in order and erases every good
// block; 0, or -1 when chunks were left over or a block would not erase.
int flash_blocks(GW_Partition& p, int fd, const uint8_t* img, uint32_t chunks)
{
    std::vector<uint8_t> check;
    try {
        check.resize(p.peb_size);
    } catch (const std::bad_alloc&) {
        GW_ERROR_IN(flash_fn, "Could not flash image.\n");
        return -1;
    }
    uint32_t next = 0;
    bool erase_failed = false;
    for (uint64_t off = 0; off < p.size; off += p.peb_size) {
        const auto at = static_cast<uint32_t>(off);
        if (pass_block(fd, at, update_dev, flash_fn))
            continue;
        // A block left unerased would keep nodes of the previous image.
        if (erase_block(fd, at, p.peb_size) != 0) {
            GW_ERROR_IN(flash_fn, "Could not erase block at %08x in %s.\n", at, update_dev);
            erase_failed = true;
            continue;
        }
        // Once all chunks are placed, the remaining good blocks are only erased, so the partition
        // holds nothing after the image.
        if (next == chunks)
            continue;
        // A chunk that fails to write or verify is not counted and is tried again on the next good
        // block.
        const uint8_t* chunk = img + uint64_t{next} * p.peb_size;
        if (write_at(fd, at, chunk, p.peb_size) && read_at(fd, at, check.data(), p.peb_size) &&
            std::equal(check.begin(), check.end(), chunk))
            ++next;
        else
            GW_ERROR_IN(flash_fn, "\nCould not write data (%d bytes) to block at %08x of %s.\n", static_cast<int>(p.peb_size), at,
                     update_dev);
    }
    // Example: 3 chunks, blocks 0 to 5 and block 1 bad: the chunks land in blocks 0, 2 and 3, and
    // blocks 4 and 5 are erased.
    if (next < chunks) {
        GW_ERROR_IN(flash_fn, "Could not write image fully, FATAL\n");
        GW_ERROR_IN(flash_fn, "Could not flash image.\n");
        return -1;
    }
    // Checked after the leftover chunks, so an image that did not fit reports the FATAL line
    // first.
    if (erase_failed) {
        GW_ERROR_IN(flash_fn, "Could not flash image.\n");
        return -1;
    }
    return 0;
}

}  // namespace

int gw_factory_reset(void)
{
    return gw_erase_partition(data_dev);
}

int gw_flash_image_to_partition(const void* img, uint32_t len)
{
    // A null image with length 0 passes here and is refused below by the length test.
    if (img == nullptr && len != 0)
        return -1;
    GW_Partition p = no_record(update_dev);
    int fd = gw_mtd_open(update_dev, O_RDWR);
    if (fd < 0) {
        GW_ERROR("Can't open /dev/mtd_rootfs_update for writing\n");
        return -1;
    }
    if (gw_init_partition(&p, fd) != 0) {
        GW_ERROR("Could not initialize partition /dev/mtd_rootfs_update.\n");
        gw_mtd_close(fd);
        return -1;
    }
    int rc;
    // Example: 128 KiB blocks and a 300000-byte image give 2 chunks; 2 × 131072 is 262144, not
    // 300000, so the image is refused.
    const uint32_t chunks = len / p.peb_size;
    if (len == 0 || uint64_t{chunks} * p.peb_size != len) {
        // An empty image would only wipe the partition.
        GW_ERROR("Image size (%d bytes) is not a multiple of erase block size.\n", static_cast<int>(len));
        // This refusal returns 1, not -1; callers that test for nonzero still see a failure.
        rc = 1;
    } else if (len > p.size) {
        GW_ERROR("Image size (%d bytes) is larger than partition %s (%d bytes).\n", static_cast<int>(len), update_dev,
                 static_cast<int>(p.size));
        rc = -1;
    } else {
        rc = flash_blocks(p, fd, static_cast<const uint8_t*>(img), chunks);
    }
    gw_mtd_close(fd);
    return rc;
}
