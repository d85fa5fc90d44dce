/*
 * Thin wrappers over the gw_mtd calls: checks of a descriptor's geometry, the bad-block query,
 * erase, and positioned reads and writes that seek before each transfer, so callers never depend
 * on the current file position.
 */
#include "gw_partition_io.h"

#include <fcntl.h>
#include <unistd.h>

#include "gw_mtd.h"

namespace gw::part {

bool ready(const GW_Partition* p)
{
    return p != nullptr && p->peb_size != 0 && p->page_size != 0 && p->nb_pebs != 0 &&
           p->peb_size % p->page_size == 0 && uint64_t{p->nb_pebs} * p->peb_size <= p->size;
}

bool record_fits(const GW_Partition* p)
{
    // Example: a 1024-byte record with its check word at 1020 fits, since 1020 + 4 is 1024, in any
    // block of 1024 bytes or more.
    return p->gw_csum >= GW_RECORD_FIELDS_OFFSET && uint64_t{p->gw_csum} + 4 <= p->gw_size &&
           p->gw_size <= p->peb_size;
}

int bad_block(int fd, uint64_t offset)
{
    loff_t off = static_cast<loff_t>(offset);
    return gw_mtd_ioctl(fd, MEMGETBADBLOCK, &off);
}

int erase_block(int fd, uint32_t offset, uint32_t size)
{
    erase_info_user e{offset, size};
    gw_mtd_ioctl(fd, MEMUNLOCK, &e);
    return gw_mtd_ioctl(fd, MEMERASE, &e);
}

bool seek_to(int fd, uint64_t offset)
{
    return gw_mtd_lseek(fd, static_cast<off64_t>(offset), SEEK_SET) == static_cast<off64_t>(offset);
}

bool write_at(int fd, uint64_t offset, const void* buf, uint32_t len)
{
    return seek_to(fd, offset) && gw_mtd_write(fd, buf, len) == static_cast<ssize_t>(len);
}

bool read_at(int fd, uint64_t offset, void* buf, uint32_t len)
{
    return seek_to(fd, offset) && gw_mtd_read(fd, buf, len) == static_cast<ssize_t>(len);
}

}  // namespace gw::part
