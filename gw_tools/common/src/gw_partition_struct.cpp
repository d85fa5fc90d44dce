// Checksummed records, one copy at the start of every good erase block; the
// first copy with a valid CRC is the record.
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "gw_crc.h"
#include "gw_error.h"
#include "gw_partition.h"
#include "gw_partition_io.h"

using namespace gw::part;

namespace {

bool check_record(const GW_Partition* p, const char* func)
{
    if (record_fits(p))
        return true;
    GW_ERROR_IN(func, "Invalid record layout for %s: size %u, checksum at %u, erase block %u.\n", p->dev_name, p->gw_size,
             p->gw_csum, p->peb_size);
    return false;
}

// Reads copies in block order from block `from` until one has a valid CRC;
// its block, or -1. Failure lines are printed in the name of `report` unless
// it is null. Blocks the device reports bad hold no copy (the writer skips
// them too).
long first_valid(GW_Partition* p, uint8_t* rec, int fd, const char* report, uint32_t from = 0)
{
    for (uint32_t b = from; b < p->nb_pebs; ++b) {
        const uint64_t at = uint64_t{b} * p->peb_size;
        int bad = bad_block(fd, at);
        if (bad > 0)
            continue;
        if (bad < 0 && report)
            GW_ERROR_IN(report, "Could not read bad block flag for bloc %d in %s.\n", static_cast<int>(b), p->dev_name);
        if (!read_at(fd, at, rec, p->gw_size)) {
            if (report)
                GW_ERROR_IN(report, "Reading from block %d in %s failed\n", static_cast<int>(b), p->dev_name);
            continue;
        }
        uint32_t stored = load_le32(rec + p->gw_csum);
        uint32_t computed = getcrc32(rec, p->gw_csum, 0);
        if (stored != computed) {
            if (report)
                GW_ERROR_IN(report, "Checksum invalid for RIP data in block %d of RIP partition %s, read %08x, calculated %08x.\n",
                         static_cast<int>(b), p->dev_name, stored, computed);
            continue;
        }
        return b;
    }
    return -1;
}

// Erases block `b` and writes the copy into it, unless the device reports
// the block bad. True when the block now holds the copy.
bool put_copy(GW_Partition* p, uint32_t b, const std::vector<uint8_t>& copy, int fd, const char* func)
{
    const uint64_t at = uint64_t{b} * p->peb_size;
    int bad = bad_block(fd, at);
    if (bad > 0)
        return false;
    if (bad < 0)
        GW_ERROR_IN(func, "Could not read bad block flag for bloc %d in %s.\n", static_cast<int>(b), p->dev_name);
    if (erase_block(fd, static_cast<uint32_t>(at), p->peb_size) != 0 ||
        !write_at(fd, at, copy.data(), static_cast<uint32_t>(copy.size()))) {
        GW_ERROR_IN(func, "Could not write data (%d bytes) to block %d of %s.\n", static_cast<int>(copy.size()),
                    static_cast<int>(b), p->dev_name);
        return false;
    }
    return true;
}

}  // namespace

int gw_write_struct_partition(GW_Partition* p, void* record, int fd)
{
    if (!ready(p) || record == nullptr || !check_record(p, __func__))
        return -1;
    auto* rec = static_cast<uint8_t*>(record);
    rec[GW_RECORD_TYPE_OFFSET] = static_cast<uint8_t>(p->gw_type);
    rec[GW_RECORD_VERSION_OFFSET] = static_cast<uint8_t>(p->gw_version);
    store_le32(rec + p->gw_csum, getcrc32(rec, p->gw_csum, 0));

    const uint32_t wlen = round_up(p->gw_size, p->page_size);
    std::vector<uint8_t> copy, check;
    try {
        copy.assign(wlen, 0);
        check.resize(p->gw_size);
    } catch (const std::bad_alloc&) {
        GW_ERROR("Can not allocate page buffer of %d bytes to write data.\n", static_cast<int>(wlen));
        return -1;
    }
    std::copy(rec, rec + p->gw_size, copy.begin());

    // The block whose copy readers take now is rewritten last, and only once
    // the next copy behind it is the new record (or there is none): so a
    // power cut at any point, or several writes cut one after another, leave
    // readers the record they had or the new one, never nothing and never an
    // older one from further back.
    long now = first_valid(p, check.data(), fd, nullptr);
    const uint32_t last = now < 0 ? p->nb_pebs : static_cast<uint32_t>(now);
    unsigned copies = 0;
    for (uint32_t b = 0; b < p->nb_pebs; ++b)
        if (b != last)
            copies += put_copy(p, b, copy, fd, __func__);
    if (last < p->nb_pebs) {
        long next = first_valid(p, check.data(), fd, nullptr, last + 1);
        if (next < 0 || std::equal(check.begin(), check.end(), rec))
            copies += put_copy(p, last, copy, fd, __func__);
        else
            GW_ERROR("Could not write data (%d bytes) to block %d of %s.\n", static_cast<int>(wlen),
                     static_cast<int>(last), p->dev_name);
    }
    if (copies == 0)
        return -1;
    // Readers take the first valid copy: unless that is now this record, an
    // older copy (in a block that would not erase, say) still wins.
    if (first_valid(p, check.data(), fd, nullptr) < 0 || !std::equal(check.begin(), check.end(), rec)) {
        GW_ERROR("Record read back from %s differs from the one written.\n", p->dev_name);
        return -1;
    }
    return 0;
}

int gw_read_struct_partition(GW_Partition* p, int version, void* record, int fd)
{
    if (!ready(p) || record == nullptr || !check_record(p, __func__))
        return -1;
    auto* rec = static_cast<uint8_t*>(record);
    long b = first_valid(p, rec, fd, __func__);
    if (b < 0)
        return -1;
    if (rec[GW_RECORD_TYPE_OFFSET] != static_cast<uint8_t>(p->gw_type)) {
        GW_ERROR("Type invalid for data in block %d of partition %s, read %08x, expected %08x.\n", static_cast<int>(b),
                 p->dev_name, rec[GW_RECORD_TYPE_OFFSET], static_cast<unsigned>(p->gw_type));
        return -1;
    }
    if (version != GW_RECORD_ANY_VERSION && rec[GW_RECORD_VERSION_OFFSET] != version) {
        GW_ERROR("Version invalid for data in block %d of partition %s, read %03d, expected %03d.\n",
                 static_cast<int>(b), p->dev_name, rec[GW_RECORD_VERSION_OFFSET], version);
        return -1;
    }
    return 0;
}
