#ifndef DMBUS_BRIDGE_DBUS_INTF_REPLY_H
#define DMBUS_BRIDGE_DBUS_INTF_REPLY_H

/* Answers of the bridge's D-Bus interfaces from the bus reply to their
 * request. `message` is the method call; every answer here consumes the
 * reference the request held. */

#include <dbus/dbus.h>

#include <dmbus/dmbus.h>

/* Sends req (made for the call) with its done handler; a request the
 * framework could not make (NULL) is answered "Out of memory". */
void intf_send(DBusMessage* message, request_t* req, request_doneHandler done);

/* True with the object the bus answered with (NULL for an empty answer);
 * otherwise the call has been answered with the error. */
bool intf_reply_object(request_t* req, DBusMessage* message, object_t** object);

/* Answers the call with a bus error item: its description, as
 * org.freedesktop.DBus.Error.Failed; a bound of the bus's users that the
 * request passed (the router refuses it with "uid U has ..." in the item's
 * info) as org.freedesktop.DBus.Error.LimitsExceeded with the description
 * and that info. Consumes the reference the request held. */
void intf_send_bus_error(DBusMessage* message, reply_item_t* item);

/* Sends `reply` when it was built whole, else drops it and answers an
 * error. */
void intf_send_built(DBusMessage* message, DBusMessage* reply, bool ok);

/* Done handler of requests whose success has no content (Set, Delete): an
 * error item becomes the D-Bus error, anything else an empty return. */
bool intf_empty_done(request_t* req, dmbus_t* dmbus, peer_info_t* from, void* userdata);

#endif
