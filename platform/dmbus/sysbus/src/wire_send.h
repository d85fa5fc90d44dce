// Small messages the router writes in its own name.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <dmbus/sl/types.h>

namespace sysbus {

// done, close or cancel under `id`; false when the peer is gone.
bool sendEmpty(peer_info_t* peer, int type, uint32_t id);
// One reply message with one error item, for the caller's request `id`.
bool writeErrorItem(peer_info_t* peer, uint32_t id, uint32_t code, const char* info);
// One reply message with the root as the bus shows it: the names as child
// stubs (unless attrs ask for no children).
bool writeRoot(peer_info_t* peer, uint32_t id, uint32_t attrs, const std::vector<std::string>& names);

// An application-started notification of `app`: its namespace (when not
// empty) and one Object parameter per name.
bool writeStarted(peer_info_t* peer, const std::string& app, const std::string& ns,
                  const std::vector<std::string>& names);
// The verdict on app's announcement: an Accepted parameter per name it
// serves, a Refused one per name it does not, each followed by the Owner
// that serves it ("" for none).
bool writeVerdict(peer_info_t* peer, const std::string& app, const std::vector<std::string>& accepted,
                  const std::vector<std::pair<std::string, std::string>>& refused);

}  // namespace sysbus
