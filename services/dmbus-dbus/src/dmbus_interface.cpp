/* The bridge's bus context: created with its request handlers, connected
 * to the system bus by one route, announced, and stopped in order. */
#include "dmbus_interface.h"

#include "dmbus_bridge.h"
#include "dmbus_notification_intf.h"
#include "dmbus_subscriptions.h"

#include <dmbus_daemon/daemon_bus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static request_handlers_t dmbus_bridge_RequestHandlers = {
    dmbus_bridge_get_object,       /* getObject */
    nullptr,                       /* setObject */
    nullptr,                       /* createInstance */
    nullptr,                       /* deleteInstance */
    nullptr,                       /* findObjects */
    dmbus_bridge_execute_function, /* executeFunction */
    default_closeRequestHandler,   /* closeRequest */
    nullptr,                       /* notify */
    nullptr,                       /* openSession */
};

bool dmbus_create_ctx(void)
{
    connection_initLibrary();
    appconfig.dmbus = daemon_createContext(appconfig.name, 0, nullptr);
    if (appconfig.dmbus && daemon_setDefaultFormat(&appconfig.dmbus)) {
        dmbus_setRequestHandlers(appconfig.dmbus, &dmbus_bridge_RequestHandlers);
        dmbus_subscription_init();
        return true;
    }
    printf("dmbus plugin (%s) failed to initialize\n", appconfig.name);
    TRACE_ERROR("dmbus plugin (%s) failed to initialize", appconfig.name);
    return false;
}

bool dmbus_bridge_connect_system(void)
{
    /* One route only: -u, else $DMBUS_SYS_BUS (also when empty), else IPC. */
    const char* uri = appconfig.dmbus_uri ? appconfig.dmbus_uri : std::getenv(DMBUS_ENV_SYS_BUS);
    appconfig.system_bus = daemon_connectSystemRoute(appconfig.dmbus, uri);
    return appconfig.system_bus != nullptr;
}

peer_info_t* dmbus_bridge_system_bus(void)
{
    /* When the router goes, the framework connects again to the same
     * address: the peer it had is gone then, and the new one is another. */
    appconfig.system_bus = appconfig.dmbus ? dmbus_systemBus(appconfig.dmbus, false) : nullptr;
    return appconfig.system_bus;
}

bool dmbus_connect(void)
{
    if (!dmbus_bridge_connect_system()) {
        TRACE_ERROR("No listen sockets available or no connection to the system bus, stop");
        return false;
    }
    return true;
}

/* The top-level objects the bridge announces. */
static const char* const served_objects[] = {"org", "com", "net"};

bool dmbus_bridge_serves(const char* name)
{
    if (!name) {
        return false;
    }
    const notification_t* verdict = appconfig.dmbus ? dmbus_announcementVerdict(appconfig.dmbus) : nullptr;
    if (!verdict) {
        for (const char* object : served_objects) {
            if (strcmp(object, name) == 0) {
                return true;
            }
        }
        return false;
    }
    for (notification_parameter_t* p = notification_firstParameter(verdict); p; p = notification_nextParameter(p)) {
        if (strcmp(notification_parameter_name(p), "Accepted") != 0) {
            continue;
        }
        char* value = notification_parameter_value(p);
        bool same = value && strcmp(value, name) == 0;
        free(value);
        if (same) {
            return true;
        }
    }
    return false;
}

bool dmbus_send_start_notification(void)
{
    notification_t* n = notification_createApplicationStarted(appconfig.name);
    if (!n) {
        TRACE_ERROR("Failed to create notification object");
        return false;
    }
    for (const char* object : served_objects) {
        notification_addParameter(n, notification_parameter_create("Object", object));
    }
    dmbus_sendNotification(appconfig.dmbus, dmbus_bridge_system_bus(), 0, n);
    notification_destroy(n);
    return true;
}

void dmbus_cleanup_ctx(void)
{
    /* D-Bus is closed already: no match rule is removed, no call answered. */
    dmbus_request_cleanup();
    dmbus_subscription_cleanup();
    notification_dmbus_cleanup();
    daemon_stopContext(&appconfig.dmbus, dmbus_bridge_system_bus(), appconfig.name);
    appconfig.system_bus = nullptr;
}
