#ifndef DMBUS_BRIDGE_DMBUS_NOTIFICATION_INTF_H
#define DMBUS_BRIDGE_DMBUS_NOTIFICATION_INTF_H

/* com.tevrano.dmbus.Notification: a D-Bus client opens a bus notification
 * request on an object (Enable) and its notifications go out as signals
 * until it ends it (Disable) or leaves the bus. */

#include <dbus/dbus.h>

#include <cstddef>

int com_tevrano_dmbus_Notification(DBusMessage* message);
/* Ends every request a D-Bus client enabled: it left the bus. */
void notification_dmbus_owner_gone(const char* uniqueName);
/* Ends every enabled request (shutdown). */
void notification_dmbus_cleanup(void);
/* Enabled requests alive. */
size_t notification_dmbus_count(void);

#endif
