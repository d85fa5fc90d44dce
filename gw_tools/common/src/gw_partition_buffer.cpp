// Raw buffers across erase blocks. Writer and reader skip exactly the blocks
// the device reports bad, so a buffer comes back from where it was written;
// any other failure ends the call instead of shifting the data.
#include <algorithm>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#include "gw_error.h"
#include "gw_partition.h"
#include "gw_partition_io.h"

using namespace gw::part;

namespace {

// `func` names the public call in the failure lines.
int write_buffer(GW_Partition* p, uint32_t offset, const void* buf, uint32_t len, int fd, const char* func)
{
    // A null buffer is let through only with a zero length; ready() also guarantees that peb_size
    // is a multiple of page_size, so a page-rounded chunk never outgrows one block.
    if (!ready(p) || (buf == nullptr && len != 0))
        return -1;
    const auto* src = static_cast<const uint8_t*>(buf);
    // Any page size other than 1 takes the NAND path: each chunk is copied into a zeroed block
    // buffer and written in whole pages.
    const bool nand = p->page_size != 1;
    std::vector<uint8_t> bounce, check;
    try {
        check.resize(p->peb_size);
        if (nand)
            bounce.resize(p->peb_size);
    } catch (const std::bad_alloc&) {
        // The failure line depends on which public call came in.
        if (func == std::string_view("gw_write_buffer_partition_offset"))
            GW_ERROR_IN(func, "Can not allocate block buffer of %d bytes to write data.\n", static_cast<int>(p->peb_size));
        else
            GW_ERROR_IN(func, "Can not allocate page buffer of %d bytes to write RIP data.\n", static_cast<int>(p->peb_size));
        return -1;  // no buffer to read the data back into either
    }
    // Only block-aligned offsets are taken, so each chunk starts at the beginning of an erase
    // block, where the reader also looks for it.
    if (offset % p->peb_size != 0) {
        GW_ERROR_IN(func, "Offset must be a multiple of block size (%d)\n\n", static_cast<int>(p->peb_size));
        return -1;
    }
    uint32_t written = 0;
    for (uint32_t b = offset / p->peb_size; b < p->nb_pebs && written < len; ++b) {
        const uint64_t at = uint64_t{b} * p->peb_size;
        // A flag that cannot be read is passed like a bad block, as the reader does, so both walk
        // the same sequence of blocks.
        int bad = bad_block(fd, at);
        if (bad < 0)
            GW_ERROR_IN(func, "Could not read bad block flag for bloc %d in %s.\n", static_cast<int>(b), p->dev_name);
        if (bad != 0)
            continue;
        // Example: 128 KiB blocks, 2 KiB pages and 5000 bytes left give a chunk of 5000 and a wlen
        // rounded up to 6144, so bytes 5000 to 6143 are written as zeros.
        const uint32_t chunk = len - written < p->peb_size ? len - written : p->peb_size;
        const uint8_t* data = src + written;
        uint32_t wlen = chunk;
        if (nand) {
            std::fill(bounce.begin(), bounce.end(), 0);
            std::copy(data, data + chunk, bounce.begin());
            data = bounce.data();
            wlen = round_up(chunk, p->page_size);
        }
        // Erase, write, then read back and compare; the short-circuit stops at the first step that
        // fails.
        bool ok = erase_block(fd, static_cast<uint32_t>(at), p->peb_size) == 0 && write_at(fd, at, data, wlen) &&
                  read_at(fd, at, check.data(), wlen) && std::equal(data, data + wlen, check.begin());
        if (!ok) {
            GW_ERROR_IN(func, "Could not write data (%d bytes) to block %d of %s.\n", static_cast<int>(wlen),
                     static_cast<int>(b), p->dev_name);
            // Stopping rather than moving to the next block keeps the data from shifting; blocks
            // already written stay written.
            break;
        }
        written += chunk;
    }
    // Also reached when the partition runs out of good blocks before all the data is placed.
    if (written < len) {
        GW_ERROR_IN(func, "Could write only %d bytes out of %d to %s.\n", static_cast<int>(written), static_cast<int>(len),
                 p->dev_name);
        return -1;
    }
    return 0;
}

}  // namespace

int gw_write_buffer_partition_offset(GW_Partition* p, uint32_t offset, const void* buf, uint32_t len, int fd)
{
    return write_buffer(p, offset, buf, len, fd, __func__);
}

int gw_write_buffer_partition(GW_Partition* p, const void* buf, uint32_t len, int fd)
{
    return write_buffer(p, 0, buf, len, fd, __func__);
}

int gw_read_buffer_partition_offset(GW_Partition* p, uint32_t offset, void* buf, uint32_t len, int fd)
{
    if (!ready(p) || (buf == nullptr && len != 0))
        return -1;
    if (offset % p->peb_size != 0) {
        GW_ERROR("Offset must be a multiple of block size (%d)\n\n", static_cast<int>(p->peb_size));
        return -1;
    }
    auto* dst = static_cast<uint8_t*>(buf);
    uint32_t done = 0;
    // Walks the blocks the same way as the writer: flagged or unreadable blocks are skipped, each
    // good block gives up to one block of data, and NAND reads take only the chunk, not the padded
    // pages.
    for (uint32_t b = offset / p->peb_size; b < p->nb_pebs && done < len; ++b) {
        const uint64_t at = uint64_t{b} * p->peb_size;
        const uint32_t chunk = len - done < p->peb_size ? len - done : p->peb_size;
        int bad = bad_block(fd, at);
        if (bad < 0)
            GW_ERROR("Could not read bad block flag for bloc %d in %s.\n", static_cast<int>(b), p->dev_name);
        if (bad != 0)
            continue;
        if (!seek_to(fd, at)) {
            GW_ERROR("Setting offset to %d in %s failed.\n", static_cast<int>(at), p->dev_name);
            break;
        }
        if (!read_at(fd, at, dst + done, chunk)) {
            GW_ERROR("Reading %d bytes from block %d in %s failed\n", static_cast<int>(chunk), static_cast<int>(b),
                     p->dev_name);
            break;
        }
        done += chunk;
    }
    if (done < len) {
        GW_ERROR("Could read only %d bytes out of %d from %s.\n", static_cast<int>(done), static_cast<int>(len),
                 p->dev_name);
        return -1;
    }
    return 0;
}

int gw_read_buffer_partition(GW_Partition* p, void* buf, uint32_t len, int fd)
{
    if (buf == nullptr || len < 2)
        return -1;  // no room for the type and version bytes
    if (gw_read_buffer_partition_offset(p, 0, buf, len, fd) != 0)
        return -1;
    const auto* b = static_cast<const uint8_t*>(buf);
    // Only the low byte of gw_type and of gw_version is compared.
    if (b[0] != static_cast<uint8_t>(p->gw_type) || b[1] != static_cast<uint8_t>(p->gw_version)) {
        GW_ERROR("Invalid type and/or version, expected (%d,%d), found (%d,%d)\n", p->gw_type, p->gw_version, b[0],
                 b[1]);
        return -1;
    }
    return 0;
}
