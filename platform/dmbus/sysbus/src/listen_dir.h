// Whether the router's socket would sit where another user could replace
// it: a process of that user could then listen in the router's place while
// it is stopped, and the hosts would take it for the router.
#pragma once

#include <string>

namespace sysbus {

// Why other users could replace a socket at path ("" when they cannot):
// its directory, or one above it, belongs to another user than root or
// ours, or is writable by group or others (above it, a sticky one is
// safe: others cannot move what is not theirs). A failed status call is
// a reason too.
std::string othersCanReplace(const std::string& path);

}  // namespace sysbus
