// What the router reads of a value-change notification to merge it with
// the next one for the same parameter (coalesce.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "router.h"

namespace sysbus {

// Where a value change's parts lie in its reply body.
struct ValueChange {
    std::string key;                  // subscription, path and parameter
    size_t params = 0;                // the parameter list's header
    size_t paramsBody = 0;            // its first parameter
    uint32_t count = 0;               // its parameters
    size_t paramsEnd = 0;
    size_t oldBegin = 0, oldEnd = 0;  // the "oldValue" parameter, when there
};

// Whether msg is a reply holding one value-change notification (and its
// object update); keyed by the id given.
bool readValueChange(const dmbus_message_t* msg, uint32_t keyId, ValueChange& out);
// The "oldValue" parameter of a value change, as it is encoded (empty
// when it has none).
std::string oldValueOf(const dmbus_message_t* msg, const ValueChange& vc);
// The frame of the value change msg standing for `merged` changes: the
// oldest old value firstOld, and a parameter "merged" with their count.
// Empty when msg is no value change.
std::string mergedFrame(const dmbus_message_t* msg, uint32_t merged, const std::string& firstOld);

}  // namespace sysbus
