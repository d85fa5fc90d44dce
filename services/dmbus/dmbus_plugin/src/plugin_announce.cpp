/* The application-started notification, and what the system bus makes of
 * it. A router that refuses one of our objects answers with a started
 * notification naming that object: from the host that keeps it, or with no
 * name when it takes no objects from our user. */
#include "dmbus_plugin.h"

#include <dmbus_daemon/daemon.h>

#include <cmdline.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

/* A router answers at once; this only keeps a start from hanging on a
 * system bus that never answers. */
constexpr uint32_t kVerdictWaitMs = 15000;

/* The refusals that came in while the start waited for them: object name
 * -> the application that keeps it ("" when nobody does). */
bool collecting = false;
std::map<std::string, std::string> refusals;
bool answered = false;

bool onAnswer(request_t*, dmbus_t*, peer_info_t*, void*)
{
    answered = true;
    return true;
}

void onCancel(request_t*, void*)
{
    answered = true;
}

/* The router handles what one peer sends in order: once it answers a
 * request sent after the announcement, each refusal has come in. */
void awaitVerdict(const bool* exitFlag)
{
    request_t* req = request_create_getObject("", 0, 0);
    if (!req) {
        return;
    }
    answered = false;
    request_setDoneHandler(req, onAnswer);
    request_setCancelHandler(req, onCancel);
    if (dmbus_sendRequest(appconfig.dmbus, appconfig.system_bus, req) &&
        !daemon_waitFor(dmbus_connection(appconfig.dmbus), &answered, exitFlag, kVerdictWaitMs)) {
        TRACE_WARNING("No answer of the system bus to the announcement of %s: going on", appconfig.name);
    }
    request_destroy(req);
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
    const char* owner = notification_name(notification);
    for (notification_parameter_t* p = notification_firstParameter(notification); p;
         p = notification_nextParameter(p)) {
        if (std::strcmp(notification_parameter_name(p), "Object") != 0) {
            continue;
        }
        char* name = notification_parameter_value(p);
        if (name && *name && object_getObject(root, name, 0, 0)) {
            if (owner && *owner) {
                TRACE_ERROR("Object %s is served by %s: the system bus refused it to %s", name, owner,
                            appconfig.name);
            } else {
                TRACE_ERROR("Object %s: the system bus refused it to %s (uid %u)", name, appconfig.name,
                            static_cast<unsigned>(geteuid()));
            }
            if (collecting) {
                refusals[name] = owner ? owner : "";
            }
        }
        std::free(name);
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
    refusals.clear();
    collecting = true;
    dmbus_sendNotification(appconfig.dmbus, nullptr, 0, notification);
    notification_destroy(notification);
    if (!objects.empty() && appconfig.system_bus) {
        awaitVerdict(exitFlag);
    }
    collecting = false;
    if (refusals.empty()) {
        return announce_done;
    }

    std::string why;
    for (const auto& [object, owner] : refusals) {
        why += (why.empty() ? "" : "; ") + refusal(object, owner);
    }
    if (refusals.size() >= objects.size()) {
        daemon_failedBecause("%s", why.c_str());
        refusals.clear();
        return announce_refused;
    }
    /* It serves the rest: each refused object said on its own line. */
    for (const auto& [object, owner] : refusals) {
        cmdline_complain(appconfig.name, "%s", refusal(object, owner).c_str());
    }
    refusals.clear();
    return announce_done;
}
