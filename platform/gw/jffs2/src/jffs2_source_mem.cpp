// Block source over an image in memory: the whole region is one read.
#include "gw_read_jffs2.h"

namespace {

int mitf_open(void* c)
{
    auto* ctx = static_cast<GW_Read_Jffs2_Data_Mitf_Ctx*>(c);
    // A null region is allowed only when it is empty; resetting pread lets each of the reader's
    // passes start over.
    if (!ctx || (!ctx->buf && ctx->buf_sz))
        return -1;
    ctx->pread = nullptr;
    return 0;
}

int mitf_read(void* c, const uint8_t** block)
{
    auto* ctx = static_cast<GW_Read_Jffs2_Data_Mitf_Ctx*>(c);
    if (!ctx || !block)
        return -1;
    auto* start = static_cast<const uint8_t*>(ctx->buf);
    // The whole region goes out once per open. A set pread, an empty region or a size too big for
    // the int result all read as the end.
    if (ctx->pread != nullptr || ctx->buf_sz == 0 || ctx->buf_sz > INT32_MAX)
        return 0;
    ctx->pread = start + ctx->buf_sz;
    *block = start;
    return int(ctx->buf_sz);
}

int mitf_close(void*) { return 0; }

} // namespace

extern "C" const GW_Read_Jffs2_Data_Itf gw_read_jffs2_data_mitf = {mitf_open, mitf_read, mitf_close};
