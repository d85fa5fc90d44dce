#ifndef DMBUS_BRIDGE_DBUS_PROPERTIES_INTF_H
#define DMBUS_BRIDGE_DBUS_PROPERTIES_INTF_H

/* org.freedesktop.DBus.Properties on every object of ours: Get, GetAll and Set of bus parameters. */

#include <dbus/dbus.h>

/* Always handled: every call is answered here or by the bus request. */
int org_freedesktop_DBus_properties(DBusMessage* message);

#endif
