// The top-level objects on the bus and the peer that serves each of them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sysbus {

struct PeerState;

struct RegistryEntry {
    PeerState* server = nullptr;
    std::string ns;  // the server's namespace, "" when it announced none
};

class Registry {
public:
    // The first live owner keeps a name: NULL when `server` serves it now
    // (newly or already), else the peer that does, and nothing changes.
    PeerState* announce(const std::string& name, PeerState* server, const std::string& ns);
    // Drops every name of that server; returns the names dropped.
    std::vector<std::string> removeServer(PeerState* server);
    // The names `server` serves.
    std::vector<std::string> namesOf(const PeerState* server) const;
    // The server of `name`, else of `alt` (when not empty); NULL when none.
    PeerState* find(std::string_view name, std::string_view alt = {}) const;
    // Each serving peer once (ordered by its first name).
    std::vector<PeerState*> servers() const;
    const std::map<std::string, RegistryEntry, std::less<>>& entries() const { return entries_; }

private:
    std::map<std::string, RegistryEntry, std::less<>> entries_;
};

// Whether an announced name can ever be routed to: not empty, no separator.
bool registrableName(const std::string& name);

}  // namespace sysbus
