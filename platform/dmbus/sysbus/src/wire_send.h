// Small messages the router writes in its own name.
#pragma once

#include <cstdint>

#include <dmbus/dm/request.h>
#include <dmbus/sl/types.h>

namespace sysbus {

// done, close or cancel under `id`; false when the peer is gone.
bool sendEmpty(peer_info_t* peer, int type, uint32_t id);
// One reply message with one error item, on a request the router answers.
bool writeErrorItem(peer_info_t* peer, request_t* own, uint32_t code, const char* info);

}  // namespace sysbus
