#ifndef DMBUS_BRIDGE_DBUS_INTROSPECTABLE_INTF_H
#define DMBUS_BRIDGE_DBUS_INTROSPECTABLE_INTF_H

/* org.freedesktop.DBus.Introspectable: the XML of the bus object behind a path. */

#include <dbus/dbus.h>

/* Always handled: every call is answered here or by the bus request. */
int org_freedesktop_DBus_introspectable(DBusMessage* message);

#endif
