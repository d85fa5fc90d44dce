#pragma once
// The router gives the heap back once the peers that needed it are gone
// (the wire layer's, shared with the hosts).
#include "heap_trim.h"

namespace sysbus {

using HeapRelease = dmbus::wire::HeapRelease;

} // namespace sysbus
