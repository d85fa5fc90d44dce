#ifndef DMBUS_BRIDGE_DMBUS_BRIDGE_H
#define DMBUS_BRIDGE_DMBUS_BRIDGE_H

/* The bridge's configuration record and run-time handles, read by every
 * unit of the program. */

#include <dbus/dbus.h>

#include <dmbus/dmbus.h>

/* What the D-Bus callers may make the bridge hold (dbus_callers.cpp): each
 * caller, and each user over all its callers, has at most `calls` calls and
 * `under_way` bytes of them converted and sent to the bus, and `waiting`
 * bytes of calls taken in and not yet answered (a larger message alone);
 * all callers together `total` bytes waiting, and `replies` bytes of
 * replies their callers have not taken (a share each user). */
typedef struct __dmbus_bridge_caller_limits {
    uint32_t calls;   /* -C */
    size_t under_way; /* -B */
    size_t waiting;   /* -W */
    size_t total;     /* -T */
    size_t replies;   /* -R */
} dmbus_bridge_caller_limits_t;

typedef struct __dmbus_bridge_config {
    uint32_t trace_level;
    tvr_trace_type trace_output;
    const char* dmbus_uri;         /* -u; NULL: $DMBUS_SYS_BUS, else the IPC socket */
    const char* name;
    bool foreground;
    uint32_t priority;
    DBusBusType dbus_type;         /* -t system: DBUS_BUS_SYSTEM */
    const char* dbus_service_name; /* -s */
    bool prefix;                   /* -P: object paths start with the service name */
    bool varlist2arrayvar;         /* -L: lists go out as arrays of variants */
    bool named_args;               /* -N: function arguments travel by name */
    dmbus_bridge_caller_limits_t callers;
    dmbus_t* dmbus;
    peer_info_t* system_bus;
    DBusConnection* dbus_conn;
} dmbus_bridge_config_t;

extern dmbus_bridge_config_t appconfig;

/* Set by the signal handler, or when D-Bus goes away: the loop ends. */
extern bool exit_app;

#endif
