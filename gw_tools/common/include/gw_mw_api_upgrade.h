/* Firmware image and splash screen upgrade: images in memory are checked
 * against the running system and the MD5 digest of their signature record,
 * then flashed and verified in place.
 *
 * The "signature" is an MD5 digest carried in the image: it proves the
 * image arrived intact, not who made it. The caller must hand over a private
 * copy of the image (it is checked and flashed from the same memory). */
#ifndef GW_MW_API_UPGRADE_H
#define GW_MW_API_UPGRADE_H

#include <stdint.h>

#include "gw_api.h"
#include "gw_board.h"
#include "gw_partition.h"

GW_BEGIN_DECLS

/* Results besides 0. */
enum {
    GW_UPGRADE_INVALID = 0x10000,   /* image or splash invalid, or not written */
    GW_UPGRADE_TOO_BIG = 0x10001,   /* too big for its partition */
    GW_UPGRADE_BAD_STORED = 0x10002, /* running header, stored image or splash unreadable/invalid */
    GW_UPGRADE_BAD_ARG = 0x10003    /* unknown image type or place, missing splash partition */
};

/* Records inside images: big-endian numbers, CRC-32 of the bytes before the
 * CRC word as stored. The structs hold them as read until converted. */
typedef struct GW_Header_Fields_v1 {
    uint32_t date;
    uint32_t length; /* 1024 */
    uint32_t board_id;
    uint32_t chipset_idx; /* 1-based */
    uint32_t chipset_id;
    char binary_version[16];
    uint32_t binary_size; /* image length - 2 erase blocks */
} GW_Header_Fields_v1;

typedef struct GW_Header {
    uint8_t type;    /* 1 */
    uint8_t version; /* 1 */
    uint8_t pad[2];
    GW_Header_Fields_v1 fields;
    uint8_t unused[976];
    uint32_t crc;
} GW_Header;

typedef struct GW_Signature_Fields_v1 {
    uint32_t date;
    char binary_version[16];
    uint32_t original_size; /* the header's binary_size */
    uint32_t binary_size;   /* image length - 1 erase block */
    uint8_t signature[1536]; /* [0,1024): the header as stored; [1024,1040): MD5 */
} GW_Signature_Fields_v1;

typedef struct GW_Signature {
    uint8_t type;    /* 2 */
    uint8_t version; /* 1 */
    uint8_t pad[2];
    GW_Signature_Fields_v1 fields;
    uint8_t unused[476];
    uint32_t crc;
} GW_Signature;

typedef struct GW_SPLASH_Fields_v1 {
    char version[32];
    int32_t size;      /* bitmap bytes after the header */
    uint32_t checksum; /* CRC-32 of the bitmaps */
} GW_SPLASH_Fields_v1;

typedef struct GW_SPLASH {
    uint8_t type;    /* 6 */
    uint8_t version; /* 1 */
    uint8_t pad[2];
    GW_SPLASH_Fields_v1 fields;
    uint8_t unused[976];
    uint32_t crc;
} GW_SPLASH;

typedef struct GW_Upgrade_Ctx {
    int initialized;
    int dmap[3]; /* dmap[type - 1]: partition (0 running, 1 update) of image type 1 and 2 */
    GW_Partition partitions[4]; /* rootfs, rootfs_update, splash1, splash2; cleared when missing */
} GW_Upgrade_Ctx;

GW_API int gw_mw_api_upgrade_init(void);
GW_API int gw_mw_api_upgrade_write_image(const void* imgPtr, int imgLen);
/* 1 when the image fits the update partition, else -1. */
GW_API int gw_mw_api_upgrade_image_would_fit(const void* imgPtr, int imgLen);
/* version: at least 17 bytes. */
GW_API int gw_mw_api_upgrade_get_partition_info(int image_type, char* version);
/* 0; -1 bad header or length; GW_UPGRADE_INVALID bad bitmaps. cbmp 0: header only. */
GW_API int gw_mw_api_upgrade_check_splash(const void* data, int size, GW_SPLASH* splash, int cbmp);
/* where 0: /dev/mtd_splash1, 1: /dev/mtd_splash2. The splash in use (the
 * boot options' splash index is where + 1) can't be rewritten: the call
 * returns GW_UPGRADE_BAD_ARG without writing. To replace it, write the other
 * partition and choose it (gw_mw_api_boot_setsplash) first. */
GW_API int gw_mw_api_upgrade_write_splash(int where, const void* imgPtr, int imgLen);
/* version: at least 33 bytes. */
GW_API int gw_mw_api_upgrade_get_splash_info(int where, char* version);

/* The running system's /gw.hdr, checked against the board table; numbers in
 * the processor's order. 0 or -1. */
GW_API int gw_mw_api_upgrade_read_current_header(GW_Header* hdr, const GW_Board** board);

#ifdef GW_MTD_SIM
/* Test builds only: forget the context, as in a new process. */
GW_API void gw_mw_api_upgrade_test_reset(void);
#endif

GW_END_DECLS

#endif
