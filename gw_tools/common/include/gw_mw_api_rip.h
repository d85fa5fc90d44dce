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
 * valid record and is not blank, or its rebuilt record cannot be written.
 * A blank partition (or one whose first rebuild was cut) is rebuilt from the
 * defaults, the bootloader environment and the board table. A damaged record
 * is never rebuilt: it may be the only copy of the device's keys and
 * calibration, so the call fails with -4 and every field call after it
 * (read, write and patch, of either record) returns -4 too, until the
 * partition is repaired (a valid record written back, or the partition
 * erased to be rebuilt). After a patch of the read-only record that a cut
 * stopped (the marker gw_rip_env_pending still set in the environment), it
 * sets those of gw_serial_number, ethaddr and ethaddr_count that differ from
 * the record read from flash, then clears the marker; nothing else of the
 * environment is written, and nothing at all without the marker. */
GW_API int gw_mw_api_rip_init(void);
/* 0; -3 unknown or unmanaged field; -4 initialisation failed; -5 buffer
 * too small (or NULL). *length: buffer size in, field length out. */
GW_API int gw_mw_api_rip_read(uint16_t field, void* data, uint32_t* length);
/* Read-write record only. 0; -2 read-only or write-once already set; -3; -4;
 * -5 data longer than the field. */
GW_API int gw_mw_api_rip_write(uint16_t field, const void* data, uint32_t length);
/* Either record, no read-only or write-once rule. 0; -1 the environment
 * could not be updated (the record was written, unless the marker below
 * could not be stored: then nothing was); -3; -4; -5. A patch of the
 * read-only record sets gw_rip_env_pending=1 in the environment, writes the
 * record, sets gw_serial_number, ethaddr and ethaddr_count from it and sets
 * the marker back to empty; a cut in between is finished by the next
 * gw_mw_api_rip_init. */
GW_API int gw_mw_api_rip_patch(uint16_t field, const void* data, uint32_t length);

#ifdef GW_MTD_SIM
/* Test builds only: forget the context, as in a new process. */
GW_API void gw_mw_api_rip_test_reset(void);
#endif

GW_END_DECLS

#endif
