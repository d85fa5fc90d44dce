/* Access to MTD character devices. Device builds call the kernel directly;
 * test builds (GW_MTD_SIM) route the same calls to the in-process simulator. */
#ifndef GW_MTD_H
#define GW_MTD_H

#include <stdint.h>
#include <sys/types.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include "gw_api.h"

GW_BEGIN_DECLS

GW_API int gw_mtd_open(const char* path, int flags);
GW_API int gw_mtd_close(int fd);
GW_API ssize_t gw_mtd_read(int fd, void* buf, size_t count);
GW_API ssize_t gw_mtd_write(int fd, const void* buf, size_t count);
/* A 64-bit offset on every target (off64_t needs _LARGEFILE64_SOURCE in C). */
GW_API int64_t gw_mtd_lseek(int fd, int64_t offset, int whence);
GW_API int gw_mtd_ioctl(int fd, unsigned long request, void* arg);

GW_END_DECLS

#endif
