/*
 * Keeps each top-level name's serving peer and namespace in a sorted map. A name goes to its first
 * announcer and is freed only when that peer is removed. find caches the last entry it found by
 * its first name, so removeServer must clear that cache before erasing the entry.
 */
#include "registry.h"

#include <algorithm>

namespace sysbus {

bool registrableName(const std::string& name)
{
    // Route keys end the first path element at '.' or '/', so a name holding either could never be
    // matched: "a.b" routes as "a".
    return !name.empty() && name.find_first_of("./") == std::string::npos;
}

PeerState* Registry::announce(const std::string& name, PeerState* server, const std::string& ns)
{
    // A new name gets an empty entry whose null server lets this announcer take it; the same
    // server announcing again only updates ns.
    RegistryEntry& e = entries_[name];
    if (e.server && e.server != server)
        return e.server;
    e.server = server;
    e.ns = ns;
    return nullptr;
}

std::vector<std::string> Registry::removeServer(PeerState* server)
{
    std::vector<std::string> gone;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.server == server) {
            // Erasing the cached entry would otherwise leave last_ dangling.
            if (last_ == &*it)
                last_ = nullptr;
            gone.push_back(it->first);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return gone;
}

std::vector<std::string> Registry::namesOf(const PeerState* server) const
{
    std::vector<std::string> names;
    for (const auto& [name, e] : entries_)
        if (e.server == server)
            names.push_back(name);
    return names;
}

PeerState* Registry::find(std::string_view name, std::string_view alt) const
{
    if (last_ && last_->first == name)
        return last_->second.server;
    auto it = entries_.find(name);
    if (it != entries_.end()) {
        last_ = &*it;
        return it->second.server;
    }
    // A hit on alt is not cached, because the cache is checked against the first name only.
    if (!alt.empty()) {
        it = entries_.find(alt);
        if (it != entries_.end())
            return it->second.server;
    }
    return nullptr;
}

std::vector<PeerState*> Registry::servers() const
{
    std::vector<PeerState*> out;
    for (const auto& [name, e] : entries_)
        if (std::find(out.begin(), out.end(), e.server) == out.end())
            out.push_back(e.server);
    return out;
}

}  // namespace sysbus
