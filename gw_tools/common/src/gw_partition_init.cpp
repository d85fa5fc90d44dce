#include <fcntl.h>

#include "gw_error.h"
#include "gw_mtd.h"
#include "gw_partition.h"

namespace {

// Role of the partition by record type; the splash partitions both hold
// splash headers (type 6).
void set_erase_cmd(GW_Partition* p)
{
    switch (p->gw_type) {
    case 3: p->erase_cmd = 0; break;
    case 4: p->erase_cmd = 1; break;
    case 5: p->erase_cmd = 2; break;
    case 7: p->erase_cmd = 3; p->gw_type = 6; break;
    case 8: p->erase_cmd = 4; p->gw_type = 6; break;
    default: p->erase_cmd = -1; break;
    }
}

}  // namespace

int gw_init_partition(GW_Partition* p, int fd)
{
    if (p == nullptr || p->dev_name == nullptr)
        return -1;
    int own = -1;
    if (fd < 0) {
        own = gw_mtd_open(p->dev_name, O_RDONLY);
        if (own < 0) {
            GW_ERROR("Could not open %s\n", p->dev_name);
            return -1;
        }
        fd = own;
    }
    mtd_info_user info{};
    int rc = gw_mtd_ioctl(fd, MEMGETINFO, &info);
    if (own >= 0)
        gw_mtd_close(own);
    // A zero erase or write size, or a device smaller than one block, would
    // leave nothing to divide by or to store into.
    if (rc < 0 || info.erasesize == 0 || info.writesize == 0 || info.erasesize % info.writesize != 0 ||
        info.size < info.erasesize) {
        GW_ERROR("Could not read memory information for device %s\n", p->dev_name);
        return -1;
    }
    p->page_size = info.writesize;
    p->size = info.size;
    p->peb_size = info.erasesize;
    p->nb_pebs = info.size / info.erasesize;
    p->bbp = info.type == MTD_NANDFLASH ? GW_UPGRADE_DEFAULT_NAND_BBP : GW_UPGRADE_DEFAULT_NOR_BBP;
    p->usable_size = ((100u - p->bbp) * (p->size / 1024u) / 100u) * 1024u;
    set_erase_cmd(p);
    return 0;
}
