/*
 * Routes the six gw_mtd_* calls either to the in-process simulator, in GW_MTD_SIM builds, or
 * straight to the system calls. The native open always adds O_CLOEXEC, and lseek goes through
 * lseek64 for a 64-bit offset. The static_asserts pin the MTD ioctl request numbers, the
 * mtd_info_user and erase_info_user layouts and the flash type codes, so a kernel header that
 * differs fails the build instead of misreading records.
 */
#include "gw_mtd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#ifdef GW_MTD_SIM
#include "gw_mtd_sim.h"
#endif

// The request numbers and layouts the flash records and tools were built for.
static_assert(MEMGETINFO == 0x80204d01UL);
static_assert(MEMERASE == 0x40084d02UL);
static_assert(MEMUNLOCK == 0x40084d06UL);
static_assert(MEMGETBADBLOCK == 0x40084d0bUL);
static_assert(sizeof(struct mtd_info_user) == 32);
static_assert(offsetof(struct mtd_info_user, type) == 0);
static_assert(offsetof(struct mtd_info_user, flags) == 4);
static_assert(offsetof(struct mtd_info_user, size) == 8);
static_assert(offsetof(struct mtd_info_user, erasesize) == 12);
static_assert(offsetof(struct mtd_info_user, writesize) == 16);
static_assert(offsetof(struct mtd_info_user, oobsize) == 20);
static_assert(sizeof(struct erase_info_user) == 8);
static_assert(MTD_NANDFLASH == 4 && MTD_NORFLASH == 3 && MTD_MLCNANDFLASH == 8);

#ifdef GW_MTD_SIM

// The simulator itself decides per path or descriptor whether to fall through to the real system
// calls.
int gw_mtd_open(const char* path, int flags) { return gw_mtd_sim_open(path, flags); }
int gw_mtd_close(int fd) { return gw_mtd_sim_close(fd); }
ssize_t gw_mtd_read(int fd, void* buf, size_t count) { return gw_mtd_sim_read(fd, buf, count); }
ssize_t gw_mtd_write(int fd, const void* buf, size_t count) { return gw_mtd_sim_write(fd, buf, count); }
int64_t gw_mtd_lseek(int fd, int64_t offset, int whence) { return gw_mtd_sim_lseek(fd, offset, whence); }
int gw_mtd_ioctl(int fd, unsigned long request, void* arg) { return gw_mtd_sim_ioctl(fd, request, arg); }

#else

// O_CLOEXEC keeps the flash descriptor from leaking into programs started with exec.
int gw_mtd_open(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }
int gw_mtd_close(int fd) { return ::close(fd); }
ssize_t gw_mtd_read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t gw_mtd_write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
// lseek64 keeps offsets past 2 GiB working on 32-bit targets.
int64_t gw_mtd_lseek(int fd, int64_t offset, int whence) { return ::lseek64(fd, offset, whence); }
int gw_mtd_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

#endif
