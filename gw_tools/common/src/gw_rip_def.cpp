// The RIP field table, its type names and the default record images.
#include "gw_rip_def.h"

#include <gw_rip_defaults_data.h>

#include <cstddef>

// The record layouts are what every gateway has on flash: pin them.
static_assert(sizeof(GW_RIP_RO) == 8192 && offsetof(GW_RIP_RO, crc) == 8188);
// Each CRC takes the last four bytes of its record (8188 + 4 = 8192, 1020 + 4 = 1024), so a
// checksum over the bytes before the CRC offset covers the whole record except the CRC.
static_assert(sizeof(GW_RIP_RW) == 1024 && offsetof(GW_RIP_RW, crc) == 1020);
// Both field blocks start at byte 4, so every offset pinned below is a record offset, four more
// than the member's offset inside its fields struct.
static_assert(offsetof(GW_RIP_RO, fields) == 4 && offsetof(GW_RIP_RW, fields) == 4);
// Each check stops the build if a member moves. The gap between two neighbouring offsets bounds
// the size of the first member plus any padding: serial_number may span at most 35 - 4 = 31 bytes.
#define RO_AT(member, off) static_assert(offsetof(GW_RIP_RO, fields.member) == (off))
RO_AT(serial_number, 4);
RO_AT(mac_addr_base, 35);
RO_AT(mac_addr_nb, 44);
RO_AT(manufacturer, 48);
RO_AT(manufacturer_oui, 112);
RO_AT(manufacturer_url, 115);
RO_AT(model_name, 179);
RO_AT(product_class, 243);
RO_AT(hardware_version, 307);
RO_AT(bootloader_version, 371);
RO_AT(public_rsa_normal, 403);
RO_AT(public_rsa_rescue, 807);
RO_AT(client_certificate, 1211);
RO_AT(private_key, 2747);
RO_AT(h235_key, 4283);
RO_AT(wlan_key, 4315);
RO_AT(wlan_bssid, 4341);
RO_AT(dspg_dect_rfpi, 4347);
RO_AT(dspg_dect_rxtun, 4357);
RO_AT(dspg_dect_porbgcfg, 4358);
RO_AT(wlan_brcm_srom_map1, 4359);
RO_AT(wlan_brcm_srom_map2, 4615);
// The second calibration map ends at byte 4871, far before the CRC at 8188. The bytes in between
// belong to no field in the table below.
static_assert(offsetof(GW_RIP_RO, fields.wlan_brcm_srom_map2) + 256 == 4871);
// use_date is the only field the table places in the RW record.
static_assert(offsetof(GW_RIP_RW, fields.use_date) == 4);
#undef RO_AT

// One name per field type, seven in all, spelled as the type constants are without their GW_RIP_
// prefix.
const char* const GW_RIP_type_name[7] = {"INT8", "INT16", "INT32", "INT64", "MAC", "BYTES", "STRING"};

// The size comes from sizeof on a member reached through a null pointer, which is never evaluated.
// The offset is the record offset, header included. The mask is bit id: for id 22 it is 1 << 22 =
// 0x400000, so ids must stay below 64.
#define FIELD(id, key, desc, type, rec, member, constant)                                    \
    {key, desc, uint32_t(sizeof(static_cast<rec*>(nullptr)->fields.member)), uint32_t(offsetof(rec, fields.member)), 1ull << (id), \
     type, constant}

// An entry's position must equal the id given to FIELD. GW_RIP_get_field_id returns the position,
// while the shown chipset masks test the bit built from the id.
const GW_RIP_Field_Desc GW_RIP_field_desc[GW_RIP_FIELD_NB] = {
    FIELD(0, "serial_number", "Serial number", GW_RIP_STRING, GW_RIP_RO, serial_number, 0),
    FIELD(1, "mac_base", "Base of MAC addresses", GW_RIP_MAC, GW_RIP_RO, mac_addr_base, 0),
    FIELD(2, "mac_nb", "Nb of MAC addresses", GW_RIP_INT32, GW_RIP_RO, mac_addr_nb, 0),
    FIELD(3, "manufacturer", "Manufacturer", GW_RIP_STRING, GW_RIP_RO, manufacturer, 1),
    FIELD(4, "manufacturer_oui", "Manufacturer OUI", GW_RIP_BYTES, GW_RIP_RO, manufacturer_oui, 1),
    FIELD(5, "manufacturer_url", "Manufacturer URL", GW_RIP_STRING, GW_RIP_RO, manufacturer_url, 1),
    FIELD(6, "model_name", "Model name", GW_RIP_STRING, GW_RIP_RO, model_name, 1),
    FIELD(7, "product_class", "Product class", GW_RIP_STRING, GW_RIP_RO, product_class, 1),
    FIELD(8, "hardware_version", "Hardware version", GW_RIP_STRING, GW_RIP_RO, hardware_version, 1),
    FIELD(9, "bootloader_version", "Bootloader version", GW_RIP_STRING, GW_RIP_RO,
          bootloader_version, 0),
    FIELD(10, "public_normal_rsa", "Public normal image RSA", GW_RIP_BYTES, GW_RIP_RO,
          public_rsa_normal, 1),
    FIELD(11, "public_rescue_rsa", "Public rescue image RSA", GW_RIP_BYTES, GW_RIP_RO,
          public_rsa_rescue, 1),
    FIELD(12, "client_certificate", "Client certificate", GW_RIP_BYTES, GW_RIP_RO,
          client_certificate, 1),
    FIELD(13, "private_key", "Private key", GW_RIP_BYTES, GW_RIP_RO, private_key, 1),
    FIELD(14, "h235_key", "H235 Key", GW_RIP_BYTES, GW_RIP_RO, h235_key, 0),
    FIELD(15, "wlan_key", "WLAN Key", GW_RIP_BYTES, GW_RIP_RO, wlan_key, 0),
    FIELD(16, "wlan_bssid", "WLAN BSSID", GW_RIP_MAC, GW_RIP_RO, wlan_bssid, 0),
    FIELD(17, "dspg_dect_rfpi", "DSPG DECT RFPI", GW_RIP_BYTES, GW_RIP_RO, dspg_dect_rfpi, 0),
    FIELD(18, "dspg_dect_rxtun", "DSPG DECT RXTUN", GW_RIP_BYTES, GW_RIP_RO, dspg_dect_rxtun, 1),
    FIELD(19, "dspg_dect_porbfcfg", "DSPG DECT PORBGCFG", GW_RIP_BYTES, GW_RIP_RO,
          dspg_dect_porbgcfg, 1),
    FIELD(20, "brcm_wlan_calib1", "BRCM WLAN calibration 1", GW_RIP_BYTES, GW_RIP_RO,
          wlan_brcm_srom_map1, 1),
    FIELD(21, "brcm_wlan_calib2", "BRCM WLAN calibration 2", GW_RIP_BYTES, GW_RIP_RO,
          wlan_brcm_srom_map2, 1),
    FIELD(22, "use_date", "Use date", GW_RIP_STRING, GW_RIP_RW, use_date, 1),
};
#undef FIELD

// Exported count, so that other files can loop over the table without the array bound.
const int GW_RIP_field_desc_nb = GW_RIP_FIELD_NB;

namespace {

// Each put copies at most N bytes and never adds a terminator. Bytes past the copy keep the zeros
// from the value-initialised record.
template <size_t N>
constexpr void put(uint8_t (&dst)[N], const unsigned char* src, unsigned len)
{
    for (unsigned i = 0; i < len && i < N; ++i)
        dst[i] = src[i];
}
// Stops at the text's NUL or at N. A text of N or more characters fills the field with no
// terminator, which show_field handles through strnlen.
template <size_t N>
constexpr void put(char (&dst)[N], const char* text)
{
    for (size_t i = 0; i < N && text[i]; ++i)
        dst[i] = text[i];
}
// Copies byte data into a char field, such as the manufacturer strings that come as data with a
// length.
template <size_t N>
constexpr void put(char (&dst)[N], const unsigned char* src, unsigned len)
{
    for (unsigned i = 0; i < len && i < N; ++i)
        dst[i] = char(src[i]);
}

// Runs at compile time. r{} zeroes every byte, and no line here sets the CRC, so the default image
// carries a CRC of zero.
constexpr GW_RIP_RO make_ro()
{
    GW_RIP_RO r{};
    r.type = 3;
    r.version = 1;
    GW_RIP_RO_Fields_v1& f = r.fields;
    put(f.serial_number, "Default");
    // The MAC base takes the OUI bytes. Any part of the field beyond the OUI length stays zero.
    put(f.mac_addr_base, gw_rip_dflt_manufacturer_oui, gw_rip_dflt_manufacturer_oui_len);
    f.mac_addr_nb = 1;
    put(f.manufacturer, gw_rip_dflt_manufacturer, gw_rip_dflt_manufacturer_len);
    put(f.manufacturer_oui, gw_rip_dflt_manufacturer_oui, gw_rip_dflt_manufacturer_oui_len);
    put(f.manufacturer_url, gw_rip_dflt_manufacturer_url, gw_rip_dflt_manufacturer_url_len);
    put(f.model_name, "Default");
    put(f.product_class, "Generic");
    put(f.hardware_version, "1.0.0");
    put(f.bootloader_version, "Default");
    put(f.public_rsa_normal, gw_rip_dflt_public_rsa_normal, gw_rip_dflt_public_rsa_normal_len);
    put(f.public_rsa_rescue, gw_rip_dflt_public_rsa_rescue, gw_rip_dflt_public_rsa_rescue_len);
    put(f.client_certificate, gw_rip_dflt_client_certificate, gw_rip_dflt_client_certificate_len);
    put(f.private_key, gw_rip_dflt_private_key, gw_rip_dflt_private_key_len);
    put(f.h235_key, gw_rip_dflt_h235_key, gw_rip_dflt_h235_key_len);
    put(f.wlan_key, gw_rip_dflt_wlan_key, gw_rip_dflt_wlan_key_len);
    const unsigned char bssid[] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46};
    put(f.wlan_bssid, bssid, 6);
    const unsigned char rfpi[] = {'d', 'e', 'c', 't'};
    put(f.dspg_dect_rfpi, rfpi, 4);
    // Only the first byte of each of these two fields is set; the rest stay zero.
    f.dspg_dect_rxtun[0] = 1;
    f.dspg_dect_porbgcfg[0] = 1;
    return r;
}

constexpr GW_RIP_RW make_rw()
{
    // All zero except type 4 and version 1, so use_date is empty.
    GW_RIP_RW r{};
    r.type = 4;
    r.version = 1;
    return r;
}

} // namespace

// constinit makes the build fail if make_ro cannot be evaluated as a constant, rather than
// building the image at startup.
constinit const GW_RIP_RO GW_RIP_RO_default = make_ro();
constinit const GW_RIP_RW GW_RIP_RW_default = make_rw();
