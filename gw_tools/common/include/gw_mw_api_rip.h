/* Reading and changing information (RIP) fields by id. One context per
 * process, set up by gw_mw_api_rip_init or by the first other call. */
#ifndef GW_MW_API_RIP_H
#define GW_MW_API_RIP_H

#include <stdint.h>

#include "gw_api.h"
#include "gw_partition.h"
#include "gw_rip_def.h"

GW_BEGIN_DECLS

typedef struct GW_Rip_Part {
    GW_Partition partition;
    const void* gw_dflt; /* default image of this record */
    uint64_t gw_fmsk;    /* fields kept in this record */
    uint8_t rip[8192];   /* the record image */
} GW_Rip_Part;

typedef struct GW_Rip_Ctx {
    int initialized;
    int nb_fields;
    uint64_t gw_fwomsk; /* write-once fields */
    const GW_RIP_Field_Desc* fields;
    GW_Rip_Part partitions[2]; /* 0: read-only record, 1: read-write record */
} GW_Rip_Ctx;

/* 0; -4 when a managed partition cannot be opened or read, or holds no
 * valid record and is not blank, or its rebuilt record cannot be written. */
GW_API int gw_mw_api_rip_init(void);
/* 0; -3 unknown or unmanaged field; -4 initialisation failed; -5 buffer
 * too small (or NULL). *length: buffer size in, field length out. */
GW_API int gw_mw_api_rip_read(uint16_t field, void* data, uint32_t* length);
/* Read-write record only. 0; -2 read-only or write-once already set; -3; -4;
 * -5 data longer than the field. */
GW_API int gw_mw_api_rip_write(uint16_t field, const void* data, uint32_t length);
/* Either record, no read-only or write-once rule. 0; -1; -3; -4; -5. */
GW_API int gw_mw_api_rip_patch(uint16_t field, const void* data, uint32_t length);

#ifdef GW_MTD_SIM
/* Test builds only: forget the context, as in a new process. */
GW_API void gw_mw_api_rip_test_reset(void);
#endif

GW_END_DECLS

#endif
