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
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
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
    using Entries = std::map<std::string, RegistryEntry, std::less<>>;
    Entries entries_;
    // The entry the last look-up found by its first name: most requests
    // in a row go to the same name. A map's entry stays where it is until
    // it is erased, and removeServer forgets it then.
    mutable const Entries::value_type* last_ = nullptr;
};

// Whether an announced name can ever be routed to: not empty, no separator.
bool registrableName(const std::string& name);

}  // namespace sysbus
