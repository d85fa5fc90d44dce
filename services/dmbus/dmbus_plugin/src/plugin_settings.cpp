#include "dmbus_plugin.h"

#include <dmbus_daemon/daemon.h>

#include <cstdlib>
#include <cstring>

/* Trace levels set at run time: "TraceLevel" is the threshold of the
 * unnamed zone, any other name a zone of its own. */
static void dmbus_sysbus_handleApplicationChangeSetting(dmbus_t* dmbus, notification_t* notification)
{
    for (notification_parameter_t* param = notification_firstParameter(notification); param;
         param = notification_nextParameter(param)) {
        const char* name = notification_parameter_name(param);
        char* value = notification_parameter_value(param);
        if (!name || !*name || !value) {
            /* Nothing to set from a parameter without a name or value. */
            std::free(value);
            continue;
        }
        int level = daemon_decimal(value);
        if (std::strcmp(name, "TraceLevel") == 0) {
            appconfig.trace_level = static_cast<uint32_t>(level);
            TRACE_INFO("Change TraceLevel to %d", static_cast<int>(appconfig.trace_level));
            tvrTraceSetLevel(appconfig.trace_level);
        } else {
            tvr_trace_zone_it* zone = tvrTraceGetZone(name);
            if (zone) {
                tvrTraceZoneSetLevel(zone, level);
            } else {
                tvrTraceAddZone(level, name);
            }
        }
        std::free(value);
    }
}

void dmbus_plugin_changeSetting(dmbus_t* dmbus, peer_info_t* from, notification_t* notification)
{
    /* Operators send settings through the system bus; a client of our own
     * listen sockets must not turn on every debug line or add zones. */
    if (!from || from != appconfig.system_bus) {
        return;
    }
    dmbus_sysbus_handleApplicationChangeSetting(dmbus, notification);
}
