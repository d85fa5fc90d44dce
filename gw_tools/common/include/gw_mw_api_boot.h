/* Boot options: which bank the bootloader starts and which splash screen it
 * shows. Programs speak of modes 1 and 2; mode 1 is the bank the bootloader
 * was asked to start (gw_requested_boot). */
#ifndef GW_MW_API_BOOT_H
#define GW_MW_API_BOOT_H

#include <stdint.h>

#include "gw_api.h"
#include "gw_partition.h"

GW_BEGIN_DECLS

typedef struct GW_Boot_Fields_v1 {
    int32_t boot_index;   /* 1 or 2; 42 once finalized; 0 when no bank is known */
    int32_t splash_index; /* 0, 1 or 2 */
} GW_Boot_Fields_v1;

/* On flash, little-endian, one copy per erase block of /dev/mtd_boot_opt. */
typedef struct GW_Boot {
    uint8_t type;    /* 5 */
    uint8_t version; /* 1 */
    uint8_t pad[2];
    GW_Boot_Fields_v1 fields;
    uint8_t unused[1008];
    uint32_t crc;
} GW_Boot;

typedef struct GW_Boot_Ctx {
    int initialized;
    GW_Boot boot;   /* as loaded or as last written */
    int dmap[3];    /* dmap[bank] = mode */
    int rmap[3];    /* rmap[mode] = bank */
    GW_Partition partitions;
} GW_Boot_Ctx;

/* Every call: 0 or -1. */
GW_API int gw_mw_api_boot_init(void);
GW_API int gw_mw_api_boot_getbootversion(char* version, int length);
GW_API int gw_mw_api_boot_getinitialmode(int* mode);
GW_API int gw_mw_api_boot_getmode(int* mode);
GW_API int gw_mw_api_boot_setmode(int mode);
GW_API int gw_mw_api_boot_setmodefinalize(void);
GW_API int gw_mw_api_boot_getsplash(int* mode);
/* mode 0 (none), 1 (/dev/mtd_splash1) or 2 (/dev/mtd_splash2). The splash
 * chosen here is the one in use: gw_mw_api_upgrade_write_splash refuses to
 * rewrite it. */
GW_API int gw_mw_api_boot_setsplash(int mode);

#ifdef GW_MTD_SIM
/* Test builds only: forget the context, as in a new process. */
GW_API void gw_mw_api_boot_test_reset(void);
#endif

GW_END_DECLS

#endif
