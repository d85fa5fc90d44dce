/* The information records (RIP): field table, record layouts, defaults and
 * text tools. */
#ifndef GW_RIP_DEF_H
#define GW_RIP_DEF_H

#include <stdint.h>

#include "gw_api.h"

GW_BEGIN_DECLS

typedef enum GW_RIP_Type {
    GW_RIP_INT8 = 0,
    GW_RIP_INT16 = 1,
    GW_RIP_INT32 = 2,
    GW_RIP_INT64 = 3,
    GW_RIP_MAC = 4,
    GW_RIP_BYTES = 5,
    GW_RIP_STRING = 6
} GW_RIP_Type;

/* The offset counts from record byte 0, so it includes the 4-byte frame header: serial_number is
   at 4, mac_addr_base at 35 and mac_addr_nb at 44. Only msk bits tie a field to the masks of a
   record. */
typedef struct GW_RIP_Field_Desc {
    const char* name; /* key */
    const char* desc;
    uint32_t size;
    uint32_t offset; /* from the first byte of the record */
    uint64_t msk;    /* 1 << id */
    uint32_t type;   /* GW_RIP_Type */
    uint32_t constant;
} GW_RIP_Field_Desc;

/* Each bit is one field id in table order; group values are ORs of them. std spans ids 0 to 13
   (serial_number through private_key), wlan 14 to 16, dspg_dect 17 to 19, and wlan_brcm_srom_map
   20 to 21. */
typedef enum GW_RIP_Fields_Msk {
    rip_fields_msk_serial_number = 0x1,
    rip_fields_msk_mac_addr_base = 0x2,
    rip_fields_msk_mac_addr_nb = 0x4,
    rip_fields_msk_manufacturer = 0x8,
    rip_fields_msk_manufacturer_oui = 0x10,
    rip_fields_msk_manufacturer_url = 0x20,
    rip_fields_msk_model_name = 0x40,
    rip_fields_msk_product_class = 0x80,
    rip_fields_msk_hardware_version = 0x100,
    rip_fields_msk_bootloader_version = 0x200,
    rip_fields_msk_public_rsa_normal = 0x400,
    rip_fields_msk_public_rsa_rescue = 0x800,
    rip_fields_msk_client_certificate = 0x1000,
    rip_fields_msk_private_key = 0x2000,
    rip_fields_msk_h235_key = 0x4000,
    rip_fields_msk_wlan_key = 0x8000,
    rip_fields_msk_wlan_bssid = 0x10000,
    rip_fields_msk_dspg_dect_rfpi = 0x20000,
    rip_fields_msk_dspg_dect_rxtun = 0x40000,
    rip_fields_msk_dspg_dect_porbgcfg = 0x80000,
    rip_fields_msk_wlan_brcm_srom_map1 = 0x100000,
    rip_fields_msk_wlan_brcm_srom_map2 = 0x200000,
    rip_fields_msk_use_date = 0x400000,
    rip_fields_msk_std = 0x3FFF,
    rip_fields_msk_wlan = 0x1C000,
    rip_fields_msk_dspg_dect = 0xE0000,
    rip_fields_msk_wlan_brcm_srom_map = 0x300000,
    /* ro covers ids 0 to 21, every field but use_date. rw is bit 22 alone, so the two together
       cover all 23 table entries. */
    rip_fields_msk_ro = 0x3FFFFF,
    rip_fields_msk_rw = 0x400000,
    rip_fields_msk_unused = -8388608 /* bits 23 to 31 */
} GW_RIP_Fields_Msk;

/* On flash: numbers in the processor's order (little-endian on the gateway). */
typedef struct GW_RIP_RO_Fields_v1 {
    char serial_number[31];
    uint8_t mac_addr_base[6];
    uint32_t mac_addr_nb; /* natural alignment puts it at record byte 44 */
    char manufacturer[64];
    uint8_t manufacturer_oui[3];
    char manufacturer_url[64];
    char model_name[64];
    char product_class[64];
    char hardware_version[64];
    char bootloader_version[32];
    uint8_t public_rsa_normal[404];
    uint8_t public_rsa_rescue[404];
    uint8_t client_certificate[1536];
    uint8_t private_key[1536];
    uint8_t h235_key[32];
    uint8_t wlan_key[26];
    uint8_t wlan_bssid[6];
    uint8_t dspg_dect_rfpi[10];
    uint8_t dspg_dect_rxtun[1];
    uint8_t dspg_dect_porbgcfg[1];
    uint8_t wlan_brcm_srom_map1[256];
    uint8_t wlan_brcm_srom_map2[256];
} GW_RIP_RO_Fields_v1;

typedef struct GW_RIP_RO {
    uint8_t type;    /* 3 */
    uint8_t version; /* 1 */
    uint8_t pad[2];
    GW_RIP_RO_Fields_v1 fields;
    /* The fields take 4867 bytes, rounded to 4868 by the 4-byte alignment of mac_addr_nb. That
       leaves 3316 unused bytes, which puts crc at 8188 and makes the record 8192 bytes, the size
       of GW_Rip_Part's buffer. */
    uint8_t unused[8188 - 4 - sizeof(GW_RIP_RO_Fields_v1)];
    uint32_t crc;
} GW_RIP_RO;

typedef struct GW_RIP_RW_Fields_v1 {
    char use_date[64];
} GW_RIP_RW_Fields_v1;

typedef struct GW_RIP_RW {
    uint8_t type;    /* 4 */
    uint8_t version; /* 1 */
    uint8_t pad[2];
    GW_RIP_RW_Fields_v1 fields;
    /* 1020 - 4 - 64 = 952 unused bytes, which puts crc at 1020 in a 1024-byte record. */
    uint8_t unused[1020 - 4 - sizeof(GW_RIP_RW_Fields_v1)];
    uint32_t crc;
} GW_RIP_RW;

/* Must match the table length and the 23 bits of rip_fields_msk_ro | rip_fields_msk_rw. */
#define GW_RIP_FIELD_NB 23

/* One name for each of the 7 GW_RIP_Type values. */
GW_API extern const char* const GW_RIP_type_name[7];
GW_API extern const GW_RIP_Field_Desc GW_RIP_field_desc[GW_RIP_FIELD_NB];
GW_API extern const int GW_RIP_field_desc_nb;

/* Default images: type and version set, CRC word 0. */
GW_API extern const GW_RIP_RO GW_RIP_RO_default;
GW_API extern const GW_RIP_RW GW_RIP_RW_default;

/* Text tools: 0 or -1. Results go to standard output. */
GW_API int GW_RIP_show(const char* board_name, unsigned chip_index, const char* field_name,
                       const void* rip_ro, const void* rip_rw);
GW_API int GW_RIP_get_field_id(const char* name, uint16_t* field);
GW_API int GW_RIP_show_fields(const char* board_name, unsigned chip_index);
GW_API int GW_RIP_fill_field(void* pfield, uint16_t field_id, const char* content);

GW_END_DECLS

#endif
