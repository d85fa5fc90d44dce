// Device steps shared by the partition operations.
#pragma once

#include <cstdint>
#include <cstring>

#include "gw_partition.h"

namespace gw::part {

// A descriptor that gw_init_partition filled and whose geometry holds.
bool ready(const GW_Partition* p);
// Record frame fits: CRC word inside the record, record inside one block.
bool record_fits(const GW_Partition* p);

// MEMGETBADBLOCK at the block's byte offset: <0 error, 0 good, >0 bad.
int bad_block(int fd, uint64_t offset);
// MEMUNLOCK (result ignored: NAND without locking refuses it) then MEMERASE.
int erase_block(int fd, uint32_t offset, uint32_t size);
bool seek_to(int fd, uint64_t offset);
// Seeks and transfers exactly `len` bytes.
bool write_at(int fd, uint64_t offset, const void* buf, uint32_t len);
bool read_at(int fd, uint64_t offset, void* buf, uint32_t len);

// The boot-options record of /dev/mtd_boot_opt (any version): boot index at
// byte 4, splash index at byte 8. 0; -1 when the device cannot be opened or
// measured, -2 when it holds no valid record; lines in the name of `func`.
constexpr uint32_t boot_options_size = 1024;
int read_boot_options(const char* func, uint8_t rec[boot_options_size]);

// Sets those of gw_serial_number, ethaddr and ethaddr_count whose text
// differs from what gw_update_nvram_from_rip_ro would set (an unset one
// too). 0, or -1 when one could not be set.
int sync_nvram_from_rip_ro(const GW_RIP_RO* rip);

inline uint32_t load_le32(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void store_le32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t round_up(uint32_t n, uint32_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace gw::part
