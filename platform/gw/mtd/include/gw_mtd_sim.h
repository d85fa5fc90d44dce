/* In-process MTD simulator behind the gw_mtd_* calls. It exists only in test
 * builds (GW_MTD_SIM); device builds have none of these symbols.
 *
 * Devices are keyed by the exact path the library opens ("/dev/mtd_rip_ro").
 * Semantics follow the kernel's MTD character driver: erase sets 0xFF; NAND
 * writes must be page aligned in offset and length and may only program
 * erased pages; NOR writes AND bits into the cells; writes are clipped at the
 * device end; reads of blocks with ECC errors return the (corrupted) data with
 * the full count. */
#ifndef GW_MTD_SIM_H
#define GW_MTD_SIM_H

#ifdef GW_MTD_SIM

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "gw_api.h"

GW_BEGIN_DECLS

typedef struct gw_mtd_sim_geometry {
    unsigned char type;  /* MTD_NANDFLASH (4), MTD_NORFLASH (3), MTD_MLCNANDFLASH (8) */
    uint32_t size;       /* bytes, a multiple of erasesize */
    uint32_t erasesize;
    uint32_t writesize;  /* 1 on NOR */
    uint32_t oobsize;
    int read_only;       /* opening for writing fails with EACCES */
} gw_mtd_sim_geometry;

/* Per-block fault injection; combine with |. */
enum {
    GW_MTD_SIM_FAULT_READ = 1 << 0,      /* read touching the block: EIO */
    GW_MTD_SIM_FAULT_ECC = 1 << 1,       /* read returns full count, one bit flipped */
    GW_MTD_SIM_FAULT_WRITE = 1 << 2,     /* write touching the block: EIO, nothing programmed */
    GW_MTD_SIM_FAULT_ERASE = 1 << 3,     /* MEMERASE: EIO, block unchanged */
    GW_MTD_SIM_FAULT_BADQUERY = 1 << 4,  /* MEMGETBADBLOCK: EIO */
    GW_MTD_SIM_FAULT_SEEK = 1 << 5,      /* lseek into the block lands one byte further */
    GW_MTD_SIM_FAULT_ACCEPT = 1 << 6     /* bad block: writes report success, store nothing */
};

/* Removes every device, closes every simulated descriptor, clears faults,
 * counters and the power cut. */
GW_API void gw_mtd_sim_reset(void);

/* Adds an erased (all 0xFF) MTD device. 0, or -1 with errno and the reason
 * on stderr: EINVAL a bad geometry, EEXIST a path already simulated, EFBIG a
 * size past what the process can address (2 GiB and more on 32-bit), ENOMEM
 * no memory for the cells. Never an exception. */
GW_API int gw_mtd_sim_add(const char* path, const gw_mtd_sim_geometry* geometry);
/* Adds a plain read-only file (no MTD ioctls) with the given content. */
GW_API int gw_mtd_sim_add_file(const char* path, const void* data, size_t len);
/* Lets the path through to the real system calls (e.g. "/dev/null"). */
GW_API int gw_mtd_sim_add_passthrough(const char* path);
GW_API int gw_mtd_sim_remove(const char* path);

/* Raw cells of a device or file, for setting up and inspecting content. */
GW_API uint8_t* gw_mtd_sim_data(const char* path, size_t* size);
GW_API int gw_mtd_sim_get_geometry(const char* path, gw_mtd_sim_geometry* geometry);
GW_API int gw_mtd_sim_set_bad(const char* path, unsigned block, int bad);
GW_API int gw_mtd_sim_set_faults(const char* path, unsigned block, unsigned faults);
GW_API int gw_mtd_sim_set_read_only(const char* path, int read_only);

/* Power cut: the first n erases or writes succeed, the next one is left half
 * done and fails with EIO, and every later erase or write fails without effect
 * until gw_mtd_sim_power_restore(). n < 0 disables. Resets the mutation count. */
GW_API void gw_mtd_sim_power_cut_after(long n);
GW_API int gw_mtd_sim_power_is_cut(void);
/* A store outside the simulated devices that lives on the same flash (the
 * bootloader environment): counts as one write for the power cut. 0 when it
 * may go through; -1 when the power goes at or before it, and the store is
 * then left out whole, as a redundant environment keeps its old copy. */
GW_API int gw_mtd_sim_power_store(void);
GW_API void gw_mtd_sim_power_restore(void);

/* Counters. */
GW_API unsigned long gw_mtd_sim_mutations(void);  /* erases + writes reaching cells */
GW_API unsigned long gw_mtd_sim_calls(void);      /* every call on a simulated path or fd */
GW_API int gw_mtd_sim_open_fds(void);             /* simulated descriptors still open */
GW_API unsigned gw_mtd_sim_erase_count(const char* path, unsigned block);
GW_API unsigned gw_mtd_sim_write_count(const char* path, unsigned block);
GW_API unsigned gw_mtd_sim_read_count(const char* path, unsigned block); /* reads touching it */
GW_API unsigned gw_mtd_sim_badquery_count(const char* path);

/* The seam (called by gw_mtd_*). */
GW_API int gw_mtd_sim_open(const char* path, int flags);
GW_API int gw_mtd_sim_close(int fd);
GW_API ssize_t gw_mtd_sim_read(int fd, void* buf, size_t count);
GW_API ssize_t gw_mtd_sim_write(int fd, const void* buf, size_t count);
GW_API int64_t gw_mtd_sim_lseek(int fd, int64_t offset, int whence);
GW_API int gw_mtd_sim_ioctl(int fd, unsigned long request, void* arg);

GW_END_DECLS

#endif /* GW_MTD_SIM */

#endif
