// Block source over an MTD partition: one erase block per read, bad blocks
// (and blocks whose state cannot be told) passed over.
#include "gw_mtd.h"
#include "gw_read_jffs2.h"

#include <fcntl.h>

namespace {

int nitf_close(void* c)
{
    auto* ctx = static_cast<GW_Read_Jffs2_Data_Nitf_Ctx*>(c);
    if (!ctx)
        return -1;
    if (ctx->fd >= 0)
        gw_mtd_close(ctx->fd);
    ctx->fd = -1;
    return 0;
}

// Closes any descriptor left from an earlier pass before reopening and restarts at offset 0,
// because the reader opens the source once per pass.
int nitf_open(void* c)
{
    auto* ctx = static_cast<GW_Read_Jffs2_Data_Nitf_Ctx*>(c);
    if (!ctx || !ctx->dev_name || !ctx->buf || ctx->peb_size == 0 || ctx->peb_size > INT32_MAX)
        return -1;
    nitf_close(ctx);
    ctx->offset = 0;
    ctx->fd = gw_mtd_open(ctx->dev_name, O_RDONLY);
    return ctx->fd >= 0 ? 0 : -1;
}

int nitf_read(void* c, const uint8_t** block)
{
    auto* ctx = static_cast<GW_Read_Jffs2_Data_Nitf_Ctx*>(c);
    if (!ctx || !block || ctx->fd < 0 || !ctx->buf || ctx->peb_size == 0)
        return -1;
    // Only whole erase blocks are read, so a trailing partial block is never returned; the offset
    // check keeps the unsigned subtraction from wrapping. The offset moves on before the bad-block
    // test, so a skipped block is not tried again.
    while (ctx->total_size - ctx->offset >= ctx->peb_size && ctx->offset < ctx->total_size) {
        uint32_t at = ctx->offset;
        ctx->offset += ctx->peb_size;
        loff_t where = at;
        // Any nonzero answer, whether a bad block or a failed ioctl, skips the block.
        if (gw_mtd_ioctl(ctx->fd, MEMGETBADBLOCK, &where) != 0)
            continue;
        if (gw_mtd_lseek(ctx->fd, at, SEEK_SET) != off64_t(at))
            return -1;
        ssize_t n = gw_mtd_read(ctx->fd, ctx->buf, ctx->peb_size);
        if (n < 0)
            return -1;
        *block = ctx->buf;
        return int(n);
    }
    return 0;
}

} // namespace

extern "C" const GW_Read_Jffs2_Data_Itf gw_read_jffs2_data_nitf = {nitf_open, nitf_read, nitf_close};
