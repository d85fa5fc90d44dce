/* The board table: which boards exist, their chipsets and which information
 * fields each keeps. Platform data; the flash library only reads it. */
#ifndef GW_BOARD_H
#define GW_BOARD_H

#include <stdint.h>

#include "gw_api.h"

GW_BEGIN_DECLS

#define GW_BOARD_MAX_CHIPSETS 4

typedef struct GW_Chipset_on_board {
    uint32_t id;
    uint32_t endianness;
    uint32_t peb_size;    /* erase-block size of the root filesystem */
    uint64_t rip_ro_msk;  /* fields kept in the read-only record */
    uint64_t rip_rw_msk;  /* fields kept in the read-write record */
    uint64_t rip_wo_msk;  /* write-once fields */
    const char* product_class;
    const char* model_name;
} GW_Chipset_on_board;

typedef struct GW_Board {
    const char* name;  /* the value of gw_board_id */
    const char* alias;
    const char* hw_version;
    uint32_t id;       /* board id of image headers */
    uint32_t nb_chipsets;
    GW_Chipset_on_board chipsets[GW_BOARD_MAX_CHIPSETS];
} GW_Board;

/* Defined by the platform's board table (test builds: gw_testsupport). */
extern GW_Board board_list[];
extern unsigned int board_nb;

/* The board named `name`, or NULL. */
GW_API const GW_Board* GW_GetBoard(const char* name);

GW_END_DECLS

#endif
