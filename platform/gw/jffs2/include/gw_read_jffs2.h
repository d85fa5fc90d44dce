/* Reading one file out of a JFFS2 area, erase block by erase block.
 *
 * The reader is fed by a block source (in memory or on an MTD partition)
 * and treats every byte it gets as untrusted: each node is checked
 * against its header and node CRCs, every length is bounded by its block
 * and by the caller's buffer, and nothing beyond the caller's buffer is
 * ever written. Only little-endian JFFS2 is understood; a big-endian area
 * holds no file as far as the reader is concerned. */
#ifndef GW_READ_JFFS2_H
#define GW_READ_JFFS2_H

#include <stdint.h>

#include "gw_api.h"

GW_BEGIN_DECLS

/* A block source. `open` returns 0 on success and rewinds the source;
 * `read` sets *block to the next erase block's bytes and returns their
 * count, 0 at the end and a negative value on failure; `close` releases
 * what `open` took and returns 0. */
typedef struct GW_Read_Jffs2_Data_Itf {
    int (*open)(void* ctx);
    int (*read)(void* ctx, const uint8_t** block);
    int (*close)(void* ctx);
} GW_Read_Jffs2_Data_Itf;

/* Memory source: hands out the whole region [buf, buf + buf_sz) in one
 * read, then reports the end. */
typedef struct GW_Read_Jffs2_Data_Mitf_Ctx {
    const void* buf;
    uint32_t buf_sz;
    const uint8_t* pread; /* NULL at the start */
} GW_Read_Jffs2_Data_Mitf_Ctx;

/* MTD source: reads the partition `dev_name` one erase block at a time
 * into `buf` (peb_size bytes, allocated by the caller), passing over
 * blocks that the driver reports bad or cannot tell about. */
typedef struct GW_Read_Jffs2_Data_Nitf_Ctx {
    const char* dev_name;
    uint32_t total_size;
    uint32_t peb_size;
    int fd;          /* -1 at the start */
    uint32_t offset; /* 0 at the start */
    uint8_t* buf;
} GW_Read_Jffs2_Data_Nitf_Ctx;

GW_API extern const GW_Read_Jffs2_Data_Itf gw_read_jffs2_data_mitf;
GW_API extern const GW_Read_Jffs2_Data_Itf gw_read_jffs2_data_nitf;

/* Copies the file `name` ("gw.sig", or a path below the root such as
 * "etc/version"; a leading '/' is allowed) into buf, at most bufsize
 * bytes. Returns the number of bytes copied: min(file size, bufsize), or 0
 * when the file is missing, deleted, or one of its live nodes cannot be
 * decoded. *file_size (may be NULL) receives the file's full size, 0 when
 * it was not found. */
GW_API int read_jffs2_file(const GW_Read_Jffs2_Data_Itf* itf, void* ctx, const char* name,
                           void* buf, uint32_t bufsize, uint32_t* file_size);

GW_END_DECLS

#endif
