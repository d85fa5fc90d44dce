// Test board table. Mutable on purpose: tests set the masks they need.
#include "gw_board.h"

// Left non-const so a test can change an entry before the code under test reads it; entries differ
// in the count before the inner list and in that list's length.
GW_Board board_list[] = {
    {"test_board_a", "A", "HW-A-1.0", 0x0A01, 2,
     {{0x100, 0, 128 * 1024, 0, 0, 0, nullptr, nullptr},
      {0x101, 0, 128 * 1024, 0x3FFFFFull, 0x1ull << 32, 0x1ull << 32, "ProductA", "ModelA"}}},
    {"test_board_b", "B", "HW-B-2.0", 0x0B01, 1,
     {{0x200, 0, 64 * 1024, 0x3ull, 0, 0, nullptr, nullptr}}},
    {"test_board_c", "C", "HW-C-1.0", 0x0C01, 2,
     {{0x300, 0, 128 * 1024, 0, 0, 0, nullptr, nullptr},
      {0x301, 0, 128 * 1024, 0x3FFFFEull, 0x1ull, 0, nullptr, nullptr}}},
};

// Derived from the array, so it stays equal to the number of entries (3 here) when one is added or
// removed.
unsigned int board_nb = sizeof board_list / sizeof board_list[0];
