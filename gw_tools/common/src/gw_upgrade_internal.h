// Shared pieces of the upgrade object: the context and the image checks.
#pragma once

#include "gw_mw_api_upgrade.h"

#include <cstdint>
#include <span>

namespace gw::upg {

constexpr int kRootfs = 0, kUpdate = 1, kSplash1 = 2, kSplash2 = 3;
constexpr uint32_t kHeaderSize = 1024, kSignatureSize = 2048;

GW_Upgrade_Ctx& ctx();
// Sets the context up once; false would mean it cannot be (never today).
bool setup(const char* func);

inline uint32_t be32(const void* p)
{
    auto* b = static_cast<const uint8_t*>(p);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
inline uint32_t be32(uint32_t stored) { return be32(&stored); }

void header_to_host(GW_Header& h);
void signature_to_host(GW_Signature& s);

// Device name for messages ("(null)" for a missing partition).
inline const char* dev(int index)
{
    const char* n = ctx().partitions[index].dev_name;
    return n ? n : "(null)";
}

// Checks an image in memory (length already bounded: >= 2 blocks, whole
// blocks). 0 or -1, with its lines.
int check_ram_image(const uint8_t* img, uint32_t len, uint32_t peb, const GW_Header& running);
// Checks the image stored in the update partition: its records, found
// through the partition's JFFS2 layout, and with `digest` its MD5 over the
// blocks a later check will read. The stored header (host order) in *stored.
// 0 or -1, with its lines.
int check_nand_image(const GW_Header& running, GW_Header* stored, bool digest);

} // namespace gw::upg
