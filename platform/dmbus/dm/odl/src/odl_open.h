// Reading a definition file or include whole, with the checks every file of
// a load passes (docs/odl.md).
#ifndef DMBUS_DM_ODL_OPEN_H
#define DMBUS_DM_ODL_OPEN_H

#include "odl_ast.h"

#include <string>

namespace odl {

enum class ReadStatus { read, refused, tooLarge };

// Finds path through no link that others could have planted, judges what
// it names before opening it (a regular file of root or ours that others
// may not write), and reads it into out when the load's bytes, the
// readBefore of its earlier files with it, stay within the limit.
// refused: why says what and why, with the errno's text where a call
// failed. tooLarge: nothing (or not all) was read. The file's directory
// stays open in dir for the next file of the load.
ReadStatus readDefinitionFile(const std::string& path, const LoadLimits& limits, size_t readBefore, std::string& out,
                              std::string& why, OpenDir& dir);

} // namespace odl

#endif
