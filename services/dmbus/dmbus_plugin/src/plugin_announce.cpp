/* The application-started notification, and the system bus's verdict on
 * it: the objects it serves now and those refused to it, each with the
 * application that keeps it (none when the bus takes no objects from our
 * user). The framework keeps the verdict with the context; the start waits
 * for it. */
#include "dmbus_plugin.h"

#include <dmbus_daemon/daemon.h>

#include <cmdline.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

/* A router answers at once; this only keeps a start from hanging on a
 * system bus that never answers. */
constexpr uint32_t kVerdictWaitMs = 15000;

/* The objects a verdict refuses -> the application that keeps each ("" when
 * nobody does). */
std::map<std::string, std::string> refusedIn(const notification_t* verdict)
{
    std::map<std::string, std::string> refused;
    std::string object;
    for (notification_parameter_t* p = notification_firstParameter(verdict); p; p = notification_nextParameter(p)) {
        const char* name = notification_parameter_name(p);
        bool isRefused = std::strcmp(name, "Refused") == 0;
        if (!isRefused && std::strcmp(name, "Owner") != 0) {
            continue;
        }
        char* value = notification_parameter_value(p);
        std::string text = value ? value : "";
        std::free(value);
        if (isRefused) {
            object = text;
            refused[object] = "";
        } else if (!object.empty()) {
            refused[object] = text;
        }
    }
    return refused;
}

bool verdictCame(void* dmbus)
{
    return dmbus_announcementVerdict(static_cast<dmbus_t*>(dmbus)) != nullptr;
}

std::string refusal(const std::string& object, const std::string& owner)
{
    std::string text = "object " + object + " refused by the system bus: ";
    if (owner.empty()) {
        return text + "it takes no objects from uid " + std::to_string(geteuid());
    }
    return text + "served by " + owner;
}

} // namespace

void dmbus_plugin_refused(dmbus_t* dmbus, peer_info_t* from, notification_t* notification)
{
    if (!from || from != appconfig.system_bus) {
        return;
    }
    object_t* root = datamodel_root(dmbus_datamodel(dmbus));
    for (const auto& [name, owner] : refusedIn(notification)) {
        if (name.empty() || !object_getObject(root, name.c_str(), 0, 0)) {
            continue;
        }
        if (!owner.empty()) {
            TRACE_ERROR("Object %s is served by %s: the system bus refused it to %s", name.c_str(), owner.c_str(),
                        appconfig.name);
        } else {
            TRACE_ERROR("Object %s: the system bus refused it to %s (uid %u)", name.c_str(), appconfig.name,
                        static_cast<unsigned>(geteuid()));
        }
    }
}

announce_result dmbus_plugin_announce(const bool* exitFlag)
{
    notification_t* notification = notification_createApplicationStarted(appconfig.name);
    if (!notification) {
        TRACE_ERROR("Failed to create notification object");
        daemon_sayStartFailure(appconfig.name, "cannot create the application-started notification");
        return announce_failed;
    }
    datamodel_t* dm = dmbus_datamodel(appconfig.dmbus);
    if (*appconfig.ns) {
        TRACE_INFO("Set namespace %s", appconfig.ns);
        datamodel_setNamespace(dm, appconfig.ns);
        notification_addParameter(notification, notification_parameter_create("Namespace", appconfig.ns));
    }
    std::vector<std::string> objects;
    for (object_t* child = object_firstChild(datamodel_root(dm)); child; child = object_nextSibling(child)) {
        const char* name = object_name(child, 0);
        notification_addParameter(notification, notification_parameter_create("Object", name));
        objects.emplace_back(name ? name : "");
    }
    dmbus_sendNotification(appconfig.dmbus, nullptr, 0, notification);
    notification_destroy(notification);
    if (objects.empty() || !appconfig.system_bus) {
        return announce_done;
    }
    if (!daemon_waitUntil(dmbus_connection(appconfig.dmbus), verdictCame, appconfig.dmbus, exitFlag,
                          kVerdictWaitMs)) {
        TRACE_WARNING("No verdict of the system bus on the announcement of %s: going on", appconfig.name);
    }
    const notification_t* verdict = dmbus_announcementVerdict(appconfig.dmbus);
    std::map<std::string, std::string> refusals;
    if (verdict) {
        for (const auto& [object, owner] : refusedIn(verdict)) {
            if (std::find(objects.begin(), objects.end(), object) != objects.end()) {
                refusals[object] = owner;
            }
        }
    }
    if (refusals.empty()) {
        return announce_done;
    }

    std::string why;
    for (const auto& [object, owner] : refusals) {
        why += (why.empty() ? "" : "; ") + refusal(object, owner);
    }
    if (refusals.size() >= objects.size()) {
        daemon_failedBecause("%s", why.c_str());
        return announce_refused;
    }
    /* It serves the rest: each refused object said on its own line. */
    for (const auto& [object, owner] : refusals) {
        cmdline_complain(appconfig.name, "%s", refusal(object, owner).c_str());
    }
    return announce_done;
}
