// Notifications that are no replies: application started and stopping keep
// the registry; every notification then goes to the other peers.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <tvrtrace/tvrtrace.h>

#include <dmbus/utils/variant.h>

#include "router.h"
#include "wire_send.h"

namespace sysbus {

namespace wire = dmbus::wire;

// What the router reads of a notification: its type, name and, for an
// application-started one, its parameters as text.
struct Router::Note final : wire::Sink {
    uint32_t type = 0;
    std::string name;
    std::vector<std::pair<std::string, std::string>> params;

    bool values() const override { return type == wire::kNotifyApplicationStarted; }
    bool notification(uint32_t t, std::string_view n, std::string_view) override
    {
        type = t;
        name = n;
        return true;
    }
    bool notificationParameter(std::string_view pname, variant_t* value) override
    {
        if (!value)
            return true;
        char* text = variant_char(value);
        params.emplace_back(pname, text ? text : "");
        std::free(text);
        return true;
    }
};

void Router::notification(PeerState* from, dmbus_message_t* msg)
{
    Note n;
    wire::Reader r = wire::bodyReader(msg);
    // The body was checked when the frame came in.
    if (!wire::readNotification(r, n))
        return;
    std::string target;
    switch (n.type) {
    case wire::kNotifyApplicationStarted: {
        // A refused announcement is not passed on: others would take the
        // refused host for the owner of the name.
        Verdict v;
        bool allowed = started(from, n, v);
        answerAnnouncement(from, v);
        if (!allowed || !v.refused.empty())
            return;
        break;
    }
    case wire::kNotifyApplicationStopping:
        stopping(from);
        if (from->refused)
            return;
        break;
    case wire::kNotifyApplicationChangeSetting:
        if (!privileged(from)) {
            if (refusals_.say(from->uid, Refusal::setting))
                TRACE_WARNING("Change-setting notification of pid %u (uid %u) not relayed", from->pid, from->uid);
            return;
        }
        // A name addresses one application; without one it is for all.
        target = n.name;
        break;
    default:
        break;
    }
    broadcast(from, msg, target);
}

bool Router::started(PeerState* from, const Note& n, Verdict& v)
{
    std::vector<std::string>& refused = v.refused;
    if (!privileged(from)) {
        // Its name is only traced: cut, as the session's name is.
        from->named().app = n.name.substr(0, kRecordedName);
        // Else any local user could take over a name and read its requests.
        if (refusals_.say(from->uid, Refusal::announcement))
            TRACE_WARNING("%s (pid %u, uid %u) may not serve top-level objects", from->app().c_str(), from->pid,
                          from->uid);
        from->refused = true;
        for (const auto& [pname, name] : n.params)
            if (pname == "Object" && registrableName(name))
                refused.push_back(name);
        return false;
    }
    from->named().app = n.name;
    std::string ns;
    for (const auto& [pname, text] : n.params)
        if (pname == "Namespace") {
            ns = text;
            break;
        }
    for (const auto& [pname, name] : n.params) {
        if (pname != "Object")
            continue;
        if (!registrableName(name)) {
            TRACE_WARNING("%s (pid %u) announced \"%s\", which is no top-level name", from->app().c_str(), from->pid,
                          name.c_str());
            continue;
        }
        if (PeerState* owner = registry_.announce(name, from, ns)) {
            TRACE_ERROR("Object %s is served by %s (pid %u): refused to %s (pid %u)", name.c_str(), owner->app().c_str(),
                        owner->pid, from->app().c_str(), from->pid);
            refused.push_back(name);
            continue;
        }
        TRACE_INFO("Object %s registered by %s (pid %u%s%s)", name.c_str(), from->app().c_str(), from->pid,
                   ns.empty() ? "" : ", namespace ", ns.c_str());
    }
    std::vector<std::string> own = registry_.namesOf(from);
    for (const auto& [pname, name] : n.params)
        if (pname == "Object" && registrableName(name) && std::find(refused.begin(), refused.end(), name) == refused.end())
            v.accepted.push_back(name);
    from->serving = !own.empty();
    from->refused = !refused.empty() && own.empty();
    if (refused.empty() || from->refused)
        return true;
    // Some names are its own: the others learn of those alone.
    for (const auto& [peer, ps] : peers_)
        if (ps.get() != from)
            writeStarted(direct(ps.get()), from->app(), ns, own);
    return true;
}

void Router::answerAnnouncement(PeerState* from, const Verdict& v)
{
    // The host waits for this: what it serves now, and who serves each name
    // refused to it (nobody, when it may serve none), so that it can say so.
    // Charged to it like any answer: a peer that announces again and again
    // without reading is closed at the cap.
    std::vector<std::pair<std::string, std::string>> refused;
    size_t len = from->app().size() + 64;
    for (const std::string& name : v.accepted)
        len += name.size() + 24;
    for (const std::string& name : v.refused) {
        PeerState* owner = registry_.find(name);
        refused.emplace_back(name, owner && owner != from ? owner->app() : std::string());
        len += name.size() + refused.back().second.size() + 48;
    }
    if (!roomFor(from, len))
        return;
    writeVerdict(direct(from), from->app(), v.accepted, refused);
    watchOutput(from);
}

void Router::stopping(PeerState* from)
{
    for (const std::string& name : registry_.removeServer(from))
        TRACE_INFO("Object %s unregistered by %s (pid %u)", name.c_str(), from->app().c_str(), from->pid);
    from->serving = false;
}

void Router::broadcast(PeerState* from, dmbus_message_t* msg, const std::string& target)
{
    for (const auto& [peer, ps] : peers_) {
        if (ps.get() == from || (!target.empty() && ps->app() != target))
            continue;
        size_t len = 0;
        dmbus_message_frame(msg, &len);
        if (!roomFor(ps.get(), len))
            continue;
        dmbus_message_send(direct(ps.get()), msg);
        watchOutput(ps.get());
    }
}

}  // namespace sysbus
