// Text tools over RIP record images: show, list, look up and fill fields.
#include "gw_board.h"
#include "gw_error.h"
#include "gw_rip_def.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// The chipset the tools describe; NULL for an unknown board or an index
// beyond its chipsets.
const GW_Chipset_on_board* chipset_of(const char* board_name, unsigned chip_index)
{
    // GW_GetBoard may return null for an unknown name, which is handled just below.
    const GW_Board* board = GW_GetBoard(board_name);
    uint32_t nb = board ? board->nb_chipsets : 0;
    // Clamps a count larger than the chipsets array, so that chip_index can never reach past it.
    if (nb > GW_BOARD_MAX_CHIPSETS)
        nb = GW_BOARD_MAX_CHIPSETS;
    // chip_index is zero-based here, while the header's chipset_idx is one-based.
    if (!board || chip_index >= nb)
        return nullptr;
    return &board->chipsets[chip_index];
}

// A field is shown from a record only when it lies inside it, before the CRC.
bool fits(const GW_RIP_Field_Desc& f, uint32_t csum)
{
    // Widened to 64 bits so that a sum cannot wrap. In 32 bits, offset 0xFFFFFFF0 plus size 0x20
    // would wrap to 0x10 and pass.
    return uint64_t(f.offset) + f.size <= csum;
}

void show_bytes(const uint8_t* p, uint32_t size)
{
    // Sixteen bytes per row. For size 40 the rows hold 16, 16 and 8 bytes, and the last is padded
    // with 8 × 3 spaces so its text column lines up.
    for (uint32_t row = 0; row < size; row += 16) {
        uint32_t n = size - row < 16 ? size - row : 16;
        std::printf("\n  ");
        for (uint32_t i = 0; i < n; ++i)
            std::printf("%02X ", p[row + i]);
        for (uint32_t i = n; i < 16; ++i)
            std::printf("   ");
        std::printf("  ");
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t c = p[row + i];
            // Only bytes 0x21 to 0x7D print as themselves. Space, 0x7E and anything else print as
            // a dot.
            std::putchar(c >= 0x21 && c <= 0x7D ? c : '.');
        }
    }
    std::printf("\n");
}

void show_field(const GW_RIP_Field_Desc& f, const uint8_t* rec)
{
    // rec must be the record the field belongs to, because f.offset counts from the record start.
    const uint8_t* p = rec + f.offset;
    switch (f.type) {
    case GW_RIP_INT8:
        std::printf("%-25s : %-25s : %02X (%d)\n", f.name, f.desc, p[0], p[0]);
        break;
    case GW_RIP_INT16: {
        uint16_t v;
        // memcpy reads values at any offset, including odd ones such as 35, in host byte order.
        std::memcpy(&v, p, sizeof v);
        std::printf("%-25s : %-25s : %04X (%d)\n", f.name, f.desc, v, v);
        break;
    }
    case GW_RIP_INT32: {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        // The same bits print in hex and then as a signed 32-bit value.
        std::printf("%-25s : %-25s : %08X (%d)\n", f.name, f.desc, v, int32_t(v));
        break;
    }
    case GW_RIP_INT64: {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        std::printf("%-25s : %-25s : %016llX (%lld)\n", f.name, f.desc, (unsigned long long)v,
                    (long long)v);
        break;
    }
    case GW_RIP_MAC:
        std::printf("%-25s : %-25s : %02X:%02X:%02X:%02X:%02X:%02X\n", f.name, f.desc, p[0], p[1],
                    p[2], p[3], p[4], p[5]);
        break;
    case GW_RIP_BYTES:
        std::printf("%-25s : %-25s : lg %d", f.name, f.desc, int(f.size));
        show_bytes(p, f.size);
        break;
    case GW_RIP_STRING:
        // strnlen stops at the field size, so a field filled to its end with no terminator prints
        // only its own bytes.
        std::printf("%-25s : %-25s : %.*s\n", f.name, f.desc,
                    int(strnlen(reinterpret_cast<const char*>(p), f.size)),
                    reinterpret_cast<const char*>(p));
        break;
    default:
        std::printf("Unknown type %d\n", int(f.type));
        break;
    }
}

} // namespace

int GW_RIP_show(const char* board_name, unsigned chip_index, const char* field_name,
                const void* rip_ro, const void* rip_rw)
{
    const GW_Chipset_on_board* chip = chipset_of(board_name, chip_index);
    if (!chip) {
        GW_ERROR("Could not read board description\n");
        return -1;
    }
    // A null field_name shows every field. Table names are distinct, so a given name matches at
    // most one entry.
    for (const GW_RIP_Field_Desc& f : GW_RIP_field_desc) {
        if (field_name && std::strcmp(field_name, f.name) != 0)
            continue;
        const void* rec = nullptr;
        uint32_t csum = 0;
        // The RO mask is tested first, so a field set in both masks is read from the RO record.
        if (f.msk & chip->rip_ro_msk) {
            rec = rip_ro;
            // The limit is the CRC offset: 8188 for RO and 1020 for RW.
            csum = offsetof(GW_RIP_RO, crc);
        } else if (f.msk & chip->rip_rw_msk) {
            rec = rip_rw;
            csum = offsetof(GW_RIP_RW, crc);
        }
        // A field outside both chipset masks is skipped silently. An unknown field_name also ends
        // with 0 and prints nothing.
        if (!rec || !fits(f, csum))
            continue;
        show_field(f, static_cast<const uint8_t*>(rec));
    }
    return 0;
}

int GW_RIP_get_field_id(const char* name, uint16_t* field)
{
    // A null name or field skips the loop and takes the error path, which prints "(null)" for a
    // null name.
    for (int id = 0; name && field && id < GW_RIP_field_desc_nb; ++id) {
        if (std::strcmp(name, GW_RIP_field_desc[id].name) == 0) {
            *field = uint16_t(id);
            return 0;
        }
    }
    GW_ERROR("Unknown RIP field %s\n", name ? name : "(null)");
    return -1;
}

int GW_RIP_show_fields(const char* board_name, unsigned chip_index)
{
    const GW_Chipset_on_board* chip = chipset_of(board_name, chip_index);
    if (!chip) {
        GW_ERROR("Could not read board description\n");
        return -1;
    }
    for (int id = 0; id < GW_RIP_field_desc_nb; ++id) {
        const GW_RIP_Field_Desc& f = GW_RIP_field_desc[id];
        // Lists the fields either record holds for this chipset, each with the id that
        // GW_RIP_fill_field takes.
        if (f.msk & (chip->rip_ro_msk | chip->rip_rw_msk))
            std::printf("Id %3d : %-25s : %s\n", id, f.name, f.desc);
    }
    return 0;
}

// pfield points at the field itself, not at its record. Bad id, null pointers or unparsable
// content return -1.
int GW_RIP_fill_field(void* pfield, uint16_t field_id, const char* content)
{
    if (field_id >= GW_RIP_field_desc_nb) {
        GW_ERROR("Invalid field id <%d>.\n", field_id);
        return -1;
    }
    if (!pfield || !content)
        return -1;
    const GW_RIP_Field_Desc& f = GW_RIP_field_desc[field_id];
    auto* p = static_cast<uint8_t*>(pfield);
    switch (f.type) {
    case GW_RIP_INT8:
    case GW_RIP_INT16:
    case GW_RIP_INT32: {
        int v;
        // Parsed as an int and then narrowed: "300" stores 300 mod 256 = 44 in an INT8, and "-1"
        // stores 0xFFFF in an INT16.
        if (std::sscanf(content, "%d", &v) != 1)
            return -1; // no number: the field keeps its value
        if (f.type == GW_RIP_INT8) {
            p[0] = uint8_t(v);
        } else if (f.type == GW_RIP_INT16) {
            uint16_t u = uint16_t(v);
            std::memcpy(p, &u, sizeof u);
        } else {
            uint32_t u = uint32_t(v);
            std::memcpy(p, &u, sizeof u);
        }
        return 0;
    }
    case GW_RIP_INT64: {
        long long v;
        if (std::sscanf(content, "%lld", &v) != 1)
            return -1;
        std::memcpy(p, &v, sizeof v);
        return 0;
    }
    case GW_RIP_MAC: {
        unsigned b[6];
        // Each part is read as unsigned hex and then cut to a byte, so "1ff" stores 0xFF. Text
        // after the sixth part is ignored.
        if (std::sscanf(content, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
            GW_ERROR("MAC ADDRESS format is xx:xx:xx:xx:xx:xx\n");
            return -1;
        }
        for (int i = 0; i < 6; ++i)
            p[i] = uint8_t(b[i]);
        return 0;
    }
    case GW_RIP_BYTES:
    case GW_RIP_STRING: {
        // A key or certificate that does not fit is refused, not cut short.
        size_t len = std::strlen(content);
        // A length equal to the size is accepted and stored without a terminator. BYTES content is
        // taken as text, so it cannot hold a zero byte.
        if (len > f.size)
            return -1;
        // Clearing the whole field first means a shorter value leaves no tail of the old one.
        std::memset(p, 0, f.size);
        std::memcpy(p, content, len);
        return 0;
    }
    default:
        std::printf("Unknown type %d\n", int(f.type));
        return -1;
    }
}
