// Board table of the fuzz targets: one board whose root filesystem has 8 KiB
// erase blocks.
#include "gw_board.h"

GW_Board board_list[] = {
    {"fuzz_board", "F", "HW-F-1.0", 0x0A01, 2,
     {{0x100, 0, 8192, 0, 0, 0, nullptr, nullptr}, {0x101, 0, 8192, 0, 0, 0, nullptr, nullptr}}},
};

unsigned int board_nb = sizeof board_list / sizeof board_list[0];
