// Reading a definition file or include whole, with the checks every file of
// a load passes (docs/odl.md).
#ifndef DMBUS_DM_ODL_OPEN_H
#define DMBUS_DM_ODL_OPEN_H

#include "odl_ast.h"

#include <string>

namespace odl {

enum class ReadStatus { read, refused, tooLarge };

// Opens path without waiting and without following a last link in a
// directory others may write, checks the descriptor (a regular file of root
// or ours that others may not write), and reads it into out when it holds
// at most budget bytes. refused: why says what and why, with the errno's
// text where a call failed. tooLarge: nothing (or not all) was read. The
// file's directory stays open in dir for the next file of the load.
ReadStatus readDefinitionFile(const std::string& path, size_t budget, std::string& out, std::string& why,
                              OpenDir& dir);

// "N bytes (M MiB)".
std::string mib(size_t bytes);

} // namespace odl

#endif
