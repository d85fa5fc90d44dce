// The running system's image header, /gw.hdr, checked against the board
// table and the running root filesystem.
#include "gw_crc.h"
#include "gw_error.h"
#include "gw_mtd.h"
#include "gw_upgrade_internal.h"

#include <fcntl.h>

#include <cstddef>
#include <cstring>

// The header is 1024 bytes with its CRC in the last four.
static_assert(sizeof(GW_Header) == 1024 && offsetof(GW_Header, crc) == 1020);
static_assert(offsetof(GW_Header, fields.date) == 4 && offsetof(GW_Header, fields.length) == 8);
static_assert(offsetof(GW_Header, fields.board_id) == 12 && offsetof(GW_Header, fields.chipset_idx) == 16);
// binary_version sits between 24 and 40, so with binary_size it bounds the version at 16 bytes.
static_assert(offsetof(GW_Header, fields.chipset_id) == 20 && offsetof(GW_Header, fields.binary_version) == 24);
static_assert(offsetof(GW_Header, fields.binary_size) == 40);
// The signature's first 32 bytes, before the signature field, are the part the image check hashes
// ahead of the image.
static_assert(sizeof(GW_Signature) == 2048 && offsetof(GW_Signature, crc) == 2044);
static_assert(offsetof(GW_Signature, fields.date) == 4 && offsetof(GW_Signature, fields.binary_version) == 8);
static_assert(offsetof(GW_Signature, fields.original_size) == 24 && offsetof(GW_Signature, fields.binary_size) == 28);
static_assert(offsetof(GW_Signature, fields.signature) == 32);
static_assert(sizeof(GW_SPLASH) == 1024 && offsetof(GW_SPLASH, crc) == 1020);
static_assert(offsetof(GW_SPLASH, fields.version) == 4 && offsetof(GW_SPLASH, fields.size) == 36);
static_assert(offsetof(GW_SPLASH, fields.checksum) == 40);

using namespace gw::upg;

int gw_mw_api_upgrade_read_current_header(GW_Header* hdr, const GW_Board** board_out)
{
    if (!hdr)
        return -1;
    setup(__func__);
    int fd = gw_mtd_open("/gw.hdr", O_RDONLY);
    if (fd < 0) {
        GW_ERROR("Can not open %s\n", "gw.hdr");
        return -1;
    }
    // One byte more than a header, so that a longer file shows.
    uint8_t buf[kHeaderSize + 1];
    int got = 0;
    // Short reads accumulate until the buffer is full, the read returns 0 at end of file, or it
    // returns an error.
    while (got < int(sizeof buf)) {
        ssize_t n = gw_mtd_read(fd, buf + got, sizeof buf - size_t(got));
        if (n <= 0)
            break;
        got += int(n);
    }
    gw_mtd_close(fd);
    if (got != int(kHeaderSize)) {
        GW_ERROR("Device %s includes header %s with invalid length (read %d).\n", dev(kRootfs), "gw.hdr", got);
        return -1;
    }
    GW_Header h;
    std::memcpy(&h, buf, sizeof h);
    // type and version are single bytes, so header_to_host leaves them unchanged and they can be
    // checked before conversion.
    if (h.type != 1 || h.version != 1) {
        GW_ERROR("Device %s includes header %s with invalid type and/or version (%d,%d).\n", dev(kRootfs),
                 "gw.hdr", h.type, h.version);
        return -1;
    }
    // The CRC is taken over the bytes as stored, before header_to_host swaps them. That call also
    // converts h.crc, so the comparison is between host-order values.
    uint32_t calc = getcrc32(&h, offsetof(GW_Header, crc), 0);
    header_to_host(h);
    if (calc != h.crc) {
        GW_ERROR("Invalid checksum for header in device %s, calculated %08x, found %08x.\n", dev(kRootfs),
                 calc, h.crc);
        return -1;
    }
    // Board id 0 is refused even though it could be matched against board_list.
    if (h.fields.length != kHeaderSize || h.fields.board_id == 0) {
        GW_ERROR("Invalid header content in device %s.\n", dev(kRootfs));
        return -1;
    }
    const GW_Board* board = nullptr;
    for (unsigned i = 0; i < board_nb && !board; ++i)
        if (board_list[i].id == h.fields.board_id)
            board = &board_list[i];
    if (!board) {
        GW_ERROR("Invalid board id %d in header\n", int(h.fields.board_id));
        return -1;
    }
    uint32_t nb = board->nb_chipsets < GW_BOARD_MAX_CHIPSETS ? board->nb_chipsets : GW_BOARD_MAX_CHIPSETS;
    // chipset_idx is one-based: index 1 selects chipsets[0], 0 is refused, and the clamped nb is
    // the largest index allowed.
    if (h.fields.chipset_idx < 1 || h.fields.chipset_idx > nb) {
        GW_ERROR("Invalid chipset index %d in header for board id %d\n", int(h.fields.chipset_idx),
                 int(h.fields.board_id));
        return -1;
    }
    const GW_Chipset_on_board& chip = board->chipsets[h.fields.chipset_idx - 1];
    if (chip.id != h.fields.chipset_id) {
        GW_ERROR("Chipset id in header (%d) does not match chipset id (%d) of chipset index %d in board %d.\n",
                 int(h.fields.chipset_id), int(chip.id), int(h.fields.chipset_idx), int(h.fields.board_id));
        return -1;
    }
    // The board table's erase-block size must match the real one of the rootfs partition.
    uint32_t physical = ctx().partitions[kRootfs].peb_size;
    if (chip.peb_size != physical) {
        GW_ERROR("PEB (%08x) for chipset chipset index %d in board %d does not match physical PEB (%08x).\n",
                 chip.peb_size, int(h.fields.chipset_idx), int(h.fields.board_id), physical);
        return -1;
    }
    *hdr = h;
    // hdr and board_out are written only after every check passes, with hdr in host order.
    if (board_out)
        *board_out = board;
    return 0;
}
