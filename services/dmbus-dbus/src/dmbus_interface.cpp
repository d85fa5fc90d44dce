/* The bridge's bus context: created with its request handlers, connected
 * to the system bus by one route, announced, and stopped in order. */
#include "dmbus_interface.h"

#include "dmbus_bridge.h"
#include "dmbus_notification_intf.h"
#include "dmbus_subscriptions.h"

#include <dmbus_daemon/daemon_bus.h>

#include <cstdio>
#include <cstdlib>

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

bool dmbus_send_start_notification(void)
{
    notification_t* n = notification_createApplicationStarted(appconfig.name);
    if (!n) {
        TRACE_ERROR("Failed to create notification object");
        return false;
    }
    for (const char* object : {"org", "com", "net"}) {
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
