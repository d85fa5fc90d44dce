// The information-partition API: record images loaded once per process,
// fields read from memory and written back whole.
#include "gw_mw_api_rip.h"

#include "fw_env.h"
#include "gw_board.h"
#include "gw_crc.h"
#include "gw_error.h"
#include "gw_mtd.h"
#include "gw_partition_io.h"

#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <vector>

namespace {

GW_Rip_Ctx gw_rip_ctx;

constexpr int kRo = 0, kRw = 1;

// Set in the bootloader environment while a patch of the read-only record
// is on its way to flash and to the environment; cleared once both hold it.
constexpr const char* kEnvPending = "gw_rip_env_pending";

// Only the fields that lie inside a record, before its CRC word, can be kept
// in it; a board mask that says otherwise is not followed.
uint64_t fitting(uint64_t msk, uint32_t csum)
{
    uint64_t out = 0;
    for (int id = 0; id < GW_RIP_field_desc_nb; ++id) {
        const GW_RIP_Field_Desc& f = GW_RIP_field_desc[id];
        if ((msk & f.msk) && uint64_t(f.offset) + f.size <= csum)
            out |= f.msk;
    }
    return out;
}

void set_part(GW_Rip_Part& part, const char* dev, int type, unsigned size, unsigned csum,
              const void* dflt)
{
    part.partition.dev_name = dev;
    part.partition.gw_type = type;
    part.partition.gw_version = 1;
    part.partition.gw_size = size;
    part.partition.gw_csum = csum;
    part.gw_dflt = dflt;
}

// True when the partition holds nothing but what a cut write of `copy`
// leaves: every good block erased, or holding a first part of the copy and
// erased bytes after it. A partition never written qualifies, and so does
// one whose first write was cut. A block that cannot be read or queried
// does not.
bool unwritten(const GW_Partition& p, int fd, std::span<const uint8_t> copy)
{
    if (!gw::part::ready(&p) || copy.size() > p.peb_size)
        return false;
    std::vector<uint8_t> buf;
    try {
        buf.resize(p.peb_size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (unsigned b = 0; b < p.nb_pebs; ++b) {
        const uint64_t at = uint64_t{b} * p.peb_size;
        int bad = gw::part::bad_block(fd, at);
        if (bad > 0)
            continue;
        if (bad < 0 || !gw::part::read_at(fd, at, buf.data(), p.peb_size))
            return false;
        auto last = std::find_if(buf.rbegin(), buf.rend(), [](uint8_t c) { return c != 0xFF; });
        const size_t used = size_t(buf.rend() - last);
        if (used > copy.size() || !std::equal(buf.begin(), buf.begin() + long(used), copy.begin()))
            return false;
    }
    return true;
}

// The copy the partition layer writes of a record: type, version and CRC
// stamped, zero-padded to whole pages.
std::vector<uint8_t> stamped_copy(const GW_Partition& p, const uint8_t* rec)
{
    std::vector<uint8_t> copy(gw::part::round_up(p.gw_size, p.page_size ? p.page_size : 1), 0);
    std::memcpy(copy.data(), rec, p.gw_size);
    copy[GW_RECORD_TYPE_OFFSET] = uint8_t(p.gw_type);
    copy[GW_RECORD_VERSION_OFFSET] = uint8_t(p.gw_version);
    gw::part::store_le32(copy.data() + p.gw_csum, getcrc32(copy.data(), p.gw_csum, 0));
    return copy;
}

void put_text(char* field, const char* text)
{
    if (!text)
        return;
    std::memset(field, 0, 64);
    std::memcpy(field, text, strnlen(text, 64));
}

// The default record, refreshed from the environment and the board table.
void rebuild(GW_Rip_Part& part, bool ro, const GW_Board* board, const GW_Chipset_on_board* chip)
{
    std::memcpy(part.rip, part.gw_dflt, part.partition.gw_size);
    if (!ro || !board)
        return;
    auto* rec = reinterpret_cast<GW_RIP_RO*>(part.rip);
    gw_update_rip_ro_from_nvram(rec);
    put_text(rec->fields.hardware_version, board->hw_version);
    put_text(rec->fields.product_class, chip->product_class);
    put_text(rec->fields.model_name, chip->model_name);
}

// Loads one record. A record that cannot be read is rebuilt and written only
// when the partition holds nothing else than an earlier, cut rebuild: a valid
// record of another version, or one that cannot be read just now, may hold a
// device's keys and calibration. *read tells a record read from flash.
int load(const char* func, GW_Rip_Part& part, bool ro, const GW_Board* board, const GW_Chipset_on_board* chip,
         bool* read)
{
    *read = false;
    GW_Partition& p = part.partition;
    int fd = gw_mtd_open(p.dev_name, O_RDONLY);
    if (fd < 0) {
        GW_ERROR_IN(func, "Could not open %s\n", p.dev_name);
        return -4;
    }
    if (gw_init_partition(&p, fd) != 0)
        GW_ERROR_IN(func, "Could not initialize partition %s\n", p.dev_name);
    if (gw_read_struct_partition(&p, 1, part.rip, fd) == 0) {
        gw_mtd_close(fd);
        *read = true;
        return 0;
    }
    rebuild(part, ro, board, chip);
    bool empty = false;
    try {
        empty = gw::part::ready(&p) && unwritten(p, fd, stamped_copy(p, part.rip));
    } catch (const std::bad_alloc&) {
    }
    gw_mtd_close(fd);
    int wfd = empty ? gw_mtd_open(p.dev_name, O_RDWR) : -1;
    if (empty && wfd < 0) {
        GW_ERROR_IN(func, "Could not open %s\n", p.dev_name);
        return -4;
    }
    if (!empty || gw_write_struct_partition(&p, part.rip, wfd) != 0) {
        GW_ERROR_IN(func, "Could not write data to partition %s\n", p.dev_name);
        if (wfd >= 0)
            gw_mtd_close(wfd);
        return -4;
    }
    gw_mtd_close(wfd);
    return 0;
}

// Writes a record image (read-write descriptor: the partition layer reads
// its copy back before it reports success).
int store(const char* func, GW_Partition& p, uint8_t* rec)
{
    int fd = gw_mtd_open(p.dev_name, O_RDWR);
    if (fd < 0) {
        GW_ERROR_IN(func, "Could not open %s for writting.\n", p.dev_name);
        return -4;
    }
    if (gw_write_struct_partition(&p, rec, fd) != 0) {
        GW_ERROR_IN(func, "Could not write partition data to %s.\n", p.dev_name);
        gw_mtd_close(fd);
        return -4;
    }
    gw_mtd_close(fd);
    return 0;
}

// Stores the record with the field changed; the process's image takes the
// value only once it is on flash, so a failed write changes nothing (and a
// write-once field stays free for the retry).
int store_field(const char* func, GW_Rip_Part& part, const GW_RIP_Field_Desc& f, const void* data, uint32_t length)
{
    uint8_t rec[sizeof part.rip];
    std::memcpy(rec, part.rip, sizeof rec);
    uint8_t* dst = rec + f.offset;
    if (length < f.size)
        std::memset(dst, 0, f.size);
    if (length)
        std::memcpy(dst, data, length);
    int rc = store(func, part.partition, rec);
    if (rc == 0)
        std::memcpy(part.rip, rec, sizeof rec);
    return rc;
}

// After a patch of the read-only record that a cut stopped: the record as
// flash now holds it wins, and the environment takes its three variables.
// Nothing else of the environment is touched, and nothing at all without
// the marker. A rebuilt record was taken from the environment itself.
void finish_env_update(const char* func, const GW_Rip_Part& ro, bool read)
{
    const char* pending = fw_getenv(kEnvPending);
    if (pending == nullptr || *pending == '\0')
        return;
    if (read && gw::part::sync_nvram_from_rip_ro(reinterpret_cast<const GW_RIP_RO*>(ro.rip)) != 0) {
        GW_ERROR_IN(func, "Update of NVRAM from RIP content failed.\n");
        return;
    }
    fw_setenv(kEnvPending, "");
}

int lazy_init(const char* func, uint16_t field)
{
    if (gw_rip_ctx.initialized)
        return 0;
    GW_ERROR_IN(func, "Called for field %hu without calling gw_rip_init\n", field);
    return gw_mw_api_rip_init() == 0 ? 0 : -4;
}

// The record that keeps a field (RO first), or -1.
int record_of(const GW_RIP_Field_Desc& f)
{
    if (gw_rip_ctx.partitions[kRo].gw_fmsk & f.msk)
        return kRo;
    if (gw_rip_ctx.partitions[kRw].gw_fmsk & f.msk)
        return kRw;
    return -1;
}

// Write-once fields are free while the whole field is erased (all 0x00 or
// all 0xFF), not merely its first byte.
bool field_blank(const uint8_t* p, uint32_t size)
{
    return std::all_of(p, p + size, [](uint8_t c) { return c == 0x00; }) ||
           std::all_of(p, p + size, [](uint8_t c) { return c == 0xFF; });
}

// The described field of a call, after the lazy initialisation and the id
// check; null with the call's result in *rc.
const GW_RIP_Field_Desc* field_of(const char* func, uint16_t field, int* rc)
{
    if (lazy_init(func, field) != 0) {
        *rc = -4;
        return nullptr;
    }
    if (field >= gw_rip_ctx.nb_fields) {
        GW_ERROR_IN(func, "Field id %d is invalid.\n", field);
        *rc = -3;
        return nullptr;
    }
    return &gw_rip_ctx.fields[field];
}

// The record that keeps the field, or -1 after the not-managed line.
int managed_record(const char* func, const GW_RIP_Field_Desc& f, uint16_t field)
{
    int rec = record_of(f);
    if (rec < 0)
        GW_ERROR_IN(func, "Field %s (id %d) is not managed for this board.\n", f.name, field);
    return rec;
}

// Data for a write or patch: no longer than the field. 0 or -5.
int check_data(const char* func, const GW_RIP_Field_Desc& f, uint16_t field, const void* data, uint32_t length)
{
    if (length > f.size) {
        GW_ERROR_IN(func, "Field %s (id %d) has length %d and provided data buffer is %d bytes, can not write.\n",
                    f.name, field, int(f.size), int(length));
        return -5;
    }
    return !data && length ? -5 : 0;
}

} // namespace

int gw_mw_api_rip_init(void)
{
    if (gw_rip_ctx.initialized)
        return 0;
    gw_rip_ctx = GW_Rip_Ctx{};
    gw_rip_ctx.fields = GW_RIP_field_desc;
    gw_rip_ctx.nb_fields = GW_RIP_field_desc_nb;
    GW_Rip_Part* parts = gw_rip_ctx.partitions;
    set_part(parts[kRo], "/dev/mtd_rip_ro", 3, sizeof(GW_RIP_RO), offsetof(GW_RIP_RO, crc),
             &GW_RIP_RO_default);
    set_part(parts[kRw], "/dev/mtd_rip_rw", 4, sizeof(GW_RIP_RW), offsetof(GW_RIP_RW, crc),
             &GW_RIP_RW_default);

    // The information fields belong to the board's second chipset.
    char name[64] = {};
    const GW_Board* board = gw_get_board_name(name) == 0 ? GW_GetBoard(name) : nullptr;
    if (board && board->nb_chipsets < 2)
        board = nullptr;
    const GW_Chipset_on_board* chip = board ? &board->chipsets[1] : nullptr;
    if (chip) {
        parts[kRo].gw_fmsk = fitting(chip->rip_ro_msk, parts[kRo].partition.gw_csum);
        parts[kRw].gw_fmsk = fitting(chip->rip_rw_msk, parts[kRw].partition.gw_csum);
        gw_rip_ctx.gw_fwomsk = chip->rip_wo_msk;
    } else {
        GW_ERROR("Could not read RIP fields mask, force RO to 0x%016llx and RW to %016llx.\n", 0ull,
                 0ull);
    }
    bool read[2] = {};
    for (int i : {kRo, kRw}) {
        if (parts[i].gw_fmsk == 0)
            continue;
        int rc = load(__func__, parts[i], i == kRo, board, chip, &read[i]);
        if (rc != 0)
            return rc;
    }
    if (parts[kRo].gw_fmsk != 0)
        finish_env_update(__func__, parts[kRo], read[kRo]);
    gw_rip_ctx.initialized = 1;
    return 0;
}

int gw_mw_api_rip_read(uint16_t field, void* data, uint32_t* length)
{
    int rc = 0;
    const GW_RIP_Field_Desc* f = field_of(__func__, field, &rc);
    if (!f)
        return rc;
    int rec = managed_record(__func__, *f, field);
    if (rec < 0)
        return -3;
    if (!data || !length)
        return -5;
    if (f->size > *length) {
        GW_ERROR("Field %s (id %d) has length %d and provided data buffer has only %d bytes.\n", f->name,
                 field, int(f->size), int(*length));
        return -5;
    }
    const uint8_t* src = gw_rip_ctx.partitions[rec].rip + f->offset;
    std::memcpy(data, src, f->size);
    *length = f->type == GW_RIP_STRING ? uint32_t(strnlen(reinterpret_cast<const char*>(src), f->size))
                                       : f->size;
    return 0;
}

int gw_mw_api_rip_write(uint16_t field, const void* data, uint32_t length)
{
    int rc = 0;
    const GW_RIP_Field_Desc* f = field_of(__func__, field, &rc);
    if (!f)
        return rc;
    GW_Rip_Part& rw = gw_rip_ctx.partitions[kRw];
    if (gw_rip_ctx.partitions[kRo].gw_fmsk & f->msk) {
        GW_ERROR("Field %s (id %d) is Read Only.\n", f->name, field);
        return -2;
    }
    if (!(rw.gw_fmsk & f->msk)) {
        GW_ERROR("Field %s (id %d) is not managed for this board.\n", f->name, field);
        return -3;
    }
    if ((gw_rip_ctx.gw_fwomsk & f->msk) && !field_blank(rw.rip + f->offset, f->size)) {
        GW_ERROR("Field %s (id %d) is Write Once only and is already filled up.\n", f->name, field);
        return -2;
    }
    if ((rc = check_data(__func__, *f, field, data, length)) != 0)
        return rc;
    return store_field(__func__, rw, *f, data, length);
}

int gw_mw_api_rip_patch(uint16_t field, const void* data, uint32_t length)
{
    int rc = 0;
    const GW_RIP_Field_Desc* f = field_of(__func__, field, &rc);
    if (!f)
        return rc;
    int rec = managed_record(__func__, *f, field);
    if (rec < 0)
        return -3;
    if ((rc = check_data(__func__, *f, field, data, length)) != 0)
        return rc;
    GW_Rip_Part& part = gw_rip_ctx.partitions[rec];
    // The marker outlives a cut anywhere below; the next start then brings
    // the environment in line with whichever record flash holds. Without it
    // nothing would ever bring them in line: nothing is written.
    if (rec == kRo && fw_setenv(kEnvPending, "1") != 0) {
        GW_ERROR("Update of NVRAM from patched RIP content failed.\n");
        return -1;
    }
    if ((rc = store_field(__func__, part, *f, data, length)) != 0)
        return rc;
    if (rec == kRo) {
        if (gw_update_nvram_from_rip_ro(reinterpret_cast<GW_RIP_RO*>(part.rip)) != 0) {
            GW_ERROR("Update of NVRAM from patched RIP content failed.\n");
            return -1;
        }
        fw_setenv(kEnvPending, "");
    }
    return 0;
}

#ifdef GW_MTD_SIM
void gw_mw_api_rip_test_reset(void) { gw_rip_ctx = GW_Rip_Ctx{}; }
#endif
