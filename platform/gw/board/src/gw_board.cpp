/*
 * Finds a board in the platform table by exact, case-sensitive name; a null name or no match gives
 * null.
 */
#include "gw_board.h"

#include <cstring>

const GW_Board* GW_GetBoard(const char* name)
{
    if (name == nullptr)
        return nullptr;
    for (unsigned i = 0; i < board_nb; ++i)
        if (board_list[i].name != nullptr && std::strcmp(board_list[i].name, name) == 0)
            return &board_list[i];
    return nullptr;
}
