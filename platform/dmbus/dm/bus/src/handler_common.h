// Helpers shared by the default request handlers.
#pragma once

#include <string>

#include <dmbus/dm/object.h>

#include "bus_internal.h"

namespace dmbus::bus {

// The object a request path names below root, in the request's notation
// ("/" and "" are root). An object the caller may not read counts as
// missing. NULL with dmbus_error_not_found.
object_t* resolve(object_t* root, const std::string& path, uint32_t attrs, uint32_t uid);

// As resolve, for gets and finds: the root is there for every caller, who
// sees below it the objects it may read.
object_t* resolveForReading(object_t* root, const std::string& path, uint32_t attrs, uint32_t uid);

// Begins a reply with the error code of the first gathered error, writes
// the gathered errors, ends it. Used by the handlers that answer with
// errors only.
bool answerErrors(peer_info_t* peer, request_t* req);

// Gathers an error in the request's reply (code from dmbus_error when 0).
void gatherError(request_t* req, uint32_t code, const char* info);

}  // namespace dmbus::bus
