// libFuzzer target: any bytes as a JFFS2 area, read through both the
// memory source and in blocks; the reader must neither crash nor write
// past the buffer.
#include "gw_read_jffs2.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t bufsize = data[0] * 17u; // 0 .. 4335, exercises short buffers
    std::vector<uint8_t> area(data + 1, data + size), out(bufsize + 1, 0xA5);
    GW_Read_Jffs2_Data_Mitf_Ctx ctx{area.data(), uint32_t(area.size()), nullptr};
    for (const char* name : {"gw.sig", "gw.hdr", "a/b"}) {
        int n = read_jffs2_file(&gw_read_jffs2_data_mitf, &ctx, name, out.data(), bufsize, nullptr);
        if (n < 0 || uint32_t(n) > bufsize || out[bufsize] != 0xA5)
            __builtin_trap();
    }
    return 0;
}
