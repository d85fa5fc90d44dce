/* Raw MTD flash partitions, checksummed records with one copy at the start of
 * every erase block, and the bridge to the bootloader environment. */
#ifndef GW_PARTITION_H
#define GW_PARTITION_H

#include <stdint.h>

#include "gw_api.h"

GW_BEGIN_DECLS

/* Part of a partition kept free for bad blocks, in percent. */
typedef enum GW_Partition_Default_BBP {
    GW_UPGRADE_DEFAULT_NOR_BBP = 0,
    GW_UPGRADE_DEFAULT_NAND_BBP = 4
} GW_Partition_Default_BBP;

typedef struct GW_Partition {
    const char* dev_name;         /* MTD character device; not owned */
    unsigned size;                /* bytes */
    unsigned peb_size;            /* erase-block size */
    unsigned page_size;           /* write size; 1 on NOR */
    unsigned nb_pebs;             /* size / peb_size */
    GW_Partition_Default_BBP bbp;
    unsigned usable_size;         /* bytes an image may fill */
    int erase_cmd;                /* role derived from gw_type; read by nobody here */
    int gw_type;                  /* record type byte; 0: no record */
    int gw_version;               /* record version byte */
    unsigned gw_size;             /* record size */
    unsigned gw_csum;             /* offset of the record's CRC word */
} GW_Partition;

/* Record frame: type @0, version @1, two pad bytes, fields from 4, CRC-32 of
 * bytes [0, gw_csum) little-endian at gw_csum. */
#define GW_RECORD_TYPE_OFFSET 0
#define GW_RECORD_VERSION_OFFSET 1
#define GW_RECORD_FIELDS_OFFSET 4
#define GW_RECORD_ANY_VERSION 0xFF

/* Fills geometry, bbp, usable_size and erase_cmd (types 7 and 8 become 6).
 * fd < 0: opens dev_name read-only for the call. 0 or -1. */
GW_API int gw_init_partition(GW_Partition* p, int fd);

/* Whole buffers, erase block after erase block from a block-aligned offset,
 * skipping the blocks the device reports bad. 0 when every byte went through. */
GW_API int gw_write_buffer_partition_offset(GW_Partition* p, uint32_t offset, const void* buf, uint32_t len, int fd);
GW_API int gw_write_buffer_partition(GW_Partition* p, const void* buf, uint32_t len, int fd);
GW_API int gw_read_buffer_partition_offset(GW_Partition* p, uint32_t offset, void* buf, uint32_t len, int fd);
/* From block 0, then bytes 0 and 1 must be gw_type and gw_version. */
GW_API int gw_read_buffer_partition(GW_Partition* p, void* buf, uint32_t len, int fd);

/* Stamps type, version and CRC into `rec` (gw_size bytes) and writes a copy
 * into every good erase block. 0 only when the new copy is what readers now
 * find first; -1 otherwise. */
GW_API int gw_write_struct_partition(GW_Partition* p, void* rec, int fd);
/* The first copy with a valid CRC decides; -1 when there is none or it has
 * another type, or another version unless `version` is 0xFF. */
GW_API int gw_read_struct_partition(GW_Partition* p, int version, void* rec, int fd);

/* Erases every good block of /dev/mtd_data. 0 or -1. */
GW_API int gw_factory_reset(void);

/* Writes an image (a whole number of erase blocks) into /dev/mtd_rootfs_update,
 * skipping bad blocks, and erases the rest. 0; 1 when the length is not a
 * positive multiple of the erase-block size; -1 on any other failure.
 * Only the verified upgrade path calls this: it checks nothing itself. */
GW_API int gw_flash_image_to_partition(const void* img, uint32_t len);

/* ---- Bootloader environment bridge ---- */

/* The read-only information record (8192 bytes) is defined with the field
 * table; the bridge touches serial_number (31 bytes @4), mac_addr_base
 * (6 bytes @35) and mac_addr_nb (u32 LE @44). */
typedef struct GW_RIP_RO GW_RIP_RO;

/* Sets gw_serial_number, ethaddr and ethaddr_count; -1 when any of them
 * could not be set. */
GW_API int gw_update_nvram_from_rip_ro(const GW_RIP_RO* rip);
GW_API int gw_update_rip_ro_from_nvram(GW_RIP_RO* rip);
/* Boot index of the boot-options record; 0 and -1 when it can not be read. */
GW_API int gw_get_boot_image_partition(int* idx);
/* gw_requested_boot: 1 or 2. */
GW_API int gw_get_initial_boot_image_partition(int* bank);
/* gw_board_id into a 64-byte buffer; a name that does not fit is refused. */
GW_API int gw_get_board_name(char* name);
GW_API int gw_get_bootloader_version(char* version, unsigned int size);

GW_END_DECLS

#endif
