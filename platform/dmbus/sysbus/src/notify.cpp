// Notifications that are no replies: application started and stopping keep
// the registry; every notification then goes to the other peers.
#include <cstdlib>
#include <cstring>

#include <tvrtrace/tvrtrace.h>

#include <dmbus/dm/notification.h>

#include "router.h"

namespace sysbus {

static std::string parameterText(const notification_parameter_t* p)
{
    char* text = notification_parameter_value(p);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

void Router::notification(PeerState* from, dmbus_message_t* msg)
{
    notification_t* n = dmbus_message_notification(msg);
    if (!n)
        return;
    std::string target;
    switch (notification_type(n)) {
    case notify_application_started:
        started(from, n);
        break;
    case notify_application_stopping:
        stopping(from);
        break;
    case notify_application_change_setting:
        if (!privileged(from)) {
            TRACE_WARNING("Change-setting notification of pid %u (uid %u) not relayed", from->pid, from->uid);
            return;
        }
        // A name addresses one application; without one it is for all.
        target = notification_name(n);
        break;
    default:
        break;
    }
    broadcast(from, msg, target);
}

void Router::started(PeerState* from, notification_t* n)
{
    from->app = notification_name(n);
    if (!privileged(from)) {
        // Else any local user could take over a name and read its requests.
        TRACE_WARNING("%s (pid %u, uid %u) may not serve top-level objects", from->app.c_str(), from->pid, from->uid);
        return;
    }
    std::string ns;
    if (notification_parameter_t* p = notification_getParameter(n, "Namespace"))
        ns = parameterText(p);
    from->ns = ns;
    for (notification_parameter_t* p = notification_firstParameter(n); p; p = notification_nextParameter(p)) {
        if (std::strcmp(notification_parameter_name(p), "Object") != 0)
            continue;
        std::string name = parameterText(p);
        if (!registrableName(name)) {
            TRACE_WARNING("%s (pid %u) announced \"%s\", which is no top-level name", from->app.c_str(), from->pid,
                          name.c_str());
            continue;
        }
        if (PeerState* before = registry_.announce(name, from, ns))
            TRACE_WARNING("Object %s announced again: %s (pid %u) replaces %s (pid %u)", name.c_str(),
                          from->app.c_str(), from->pid, before->app.c_str(), before->pid);
        TRACE_INFO("Object %s registered by %s (pid %u%s%s)", name.c_str(), from->app.c_str(), from->pid,
                   ns.empty() ? "" : ", namespace ", ns.c_str());
    }
}

void Router::stopping(PeerState* from)
{
    for (const std::string& name : registry_.removeServer(from))
        TRACE_INFO("Object %s unregistered by %s (pid %u)", name.c_str(), from->app.c_str(), from->pid);
}

void Router::broadcast(PeerState* from, dmbus_message_t* msg, const std::string& target)
{
    for (const auto& [peer, ps] : peers_) {
        if (ps.get() == from || (!target.empty() && ps->app != target))
            continue;
        dmbus_message_send(peer, msg);
    }
}

}  // namespace sysbus
