/* CRC-32 shared by every record and image of the flash library, the bootloader
 * and the image tools. */
#ifndef GW_CRC_H
#define GW_CRC_H

#include <stdint.h>

#include "gw_api.h"

GW_BEGIN_DECLS

/* Standard CRC-32 (reflected 0xEDB88320, init and final xor ~0), continued
 * from `start`: getcrc32(p, n, 0) of "123456789" is 0xCBF43926, of nothing 0. */
GW_API uint32_t getcrc32(const void* p, uint32_t count, uint32_t start);

GW_END_DECLS

#endif
