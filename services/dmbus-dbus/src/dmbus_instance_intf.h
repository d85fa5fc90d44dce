#ifndef DMBUS_BRIDGE_DMBUS_INSTANCE_INTF_H
#define DMBUS_BRIDGE_DMBUS_INSTANCE_INTF_H

/* com.tevrano.dmbus.Instance: instances of bus templates added and deleted. */

#include <dbus/dbus.h>

/* Always handled: every call is answered here or by the bus request. */
int com_tevrano_dmbus_Instance(DBusMessage* message);

#endif
