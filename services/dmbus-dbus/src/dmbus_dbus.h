#ifndef DMBUS_BRIDGE_DMBUS_DBUS_H
#define DMBUS_BRIDGE_DMBUS_DBUS_H

/* From the bus to D-Bus: values, names and paths, bus function calls that
 * become D-Bus method calls, signal subscriptions and notification
 * signals. Nothing here hands libdbus a text, name or signature it has not
 * checked: libdbus aborts the process on invalid input. */

#include <dbus/dbus.h>

#include <dmbus/dmbus.h>

#include <string>

/* ---- values (dmbus_dbus_value.cpp) --------------------------------------- */

/* A text as D-Bus takes it: valid UTF-8, bytes that are not replaced by
 * U+FFFD; NULL gives "". */
std::string dbus_text(const char* text);

/* Appends the value as its own type (a D-Bus argument under an append
 * iterator). A reference, list or map reference or descriptor appends
 * nothing and gives false (inside containers and variants they are
 * written: references as their target, descriptors as text); otherwise
 * only out of memory fails. */
bool dmbus_variant_to_dbus_arg(const variant_t* value, DBusMessageIter* arg);
/* Appends the value converted to `type`; false as above for those types. */
bool dmbus_variant_to_dbus_arg_typed(const variant_t* value, variant_type_t type, DBusMessageIter* arg);
/* The list variant_list makes of any value, newly allocated (NULL for
 * NULL); the caller cleans and frees it. */
variant_list_t* variant_array(const variant_t* variant);
/* The value wrapped in a D-Bus variant. */
bool dbus_msg_add_variant(const variant_t* data, DBusMessageIter* entry);
/* Appends the signature dmbus_variant_to_dbus_arg writes the value with;
 * never empty. */
void dmbus_variant_type_to_dbus_signature(const variant_t* data, string_t* signature);
std::string dmbus_variant_signature(const variant_t* data);

/* Appends the top-level arguments of one message: their signatures may add
 * up to 255 characters, which libdbus does not check on writing. add is
 * false for a value that was not appended: one without an argument form
 * (the next argument follows), or a failure, after which `failed` is set
 * and the message is not to be sent. */
struct dbus_args_writer {
    explicit dbus_args_writer(DBusMessage* message);
    bool add(const variant_t* value);
    DBusMessageIter it;
    size_t signatureLength = 0;
    bool failed = false;
};

/* ---- names and paths (dmbus_dbus_path.cpp) -------------------------------- */

/* Escapes a name or a '/'-separated path for a D-Bus object path ("0x",
 * blank, '-', ':'); with prefix (and -P) the service name in slash form
 * goes in front (no leading '/'). */
void dmbus_path_to_dbus_path(string_t* path, bool prefix);
std::string dmbus_dbus_path(const std::string& path, bool prefix);
/* The -P prefix: the service name in slash form, escaped, no '/' around. */
std::string dmbus_dbus_prefix(void);
/* Appends service + '.' + the '.'-separated bus path, blanks, '-' and ':'
 * turned into '_'. */
void dmbus_path_to_dbus_interface(string_t* dottedPath, string_t* iface);
std::string dmbus_dbus_interface(const std::string& dottedPath);
/* The bridge's own interfaces of a kind ("dmbus.Notification"): the
 * service name with the same substitution. */
std::string dmbus_dbus_service_interface(const char* suffix);
/* Splits a bus path naming a D-Bus object (service, object path, '.',
 * interface; the roles of '/' and '.' swap with attribute bit 0x2) and
 * checks each part with libdbus's validators. */
bool dmbus_parse_path(const char* full, std::string& service, std::string& path, std::string& iface,
                      uint32_t attrs);

/* ---- bus function calls into D-Bus (dmbus_dbus_call.cpp) ------------------ */

/* True when the method call is on its way and the request is answered
 * later; false when nothing was sent. */
bool dmbus_execute_req_forward(function_call_t* fcall);
/* The method call for the request (its arguments are taken out of it);
 * NULL when the path or the function name is no D-Bus name. */
DBusMessage* dmbus_execute_req_to_dbus_msg(request_t* req);

/* ---- signal subscriptions (dmbus_dbus_match.cpp) --------------------------- */

/* Subscribes the served get request req from peer to the D-Bus signals its
 * path names. */
bool dmbus_notification_req_to_dbus_match(request_t* req, peer_info_t* peer);
/* Drops the match rule of a subscription (service: the signal's sender). */
void dbus_remove_match(const char* service, const char* interface, const char* path);
/* The match rule text; the parts are validated D-Bus names. */
std::string dbus_match_rule(const char* service, const char* interface, const char* path);

/* ---- notifications as signals (dmbus_dbus_signal.cpp) ---------------------- */

/* A new signal for the notification, or NULL when its path or name gives
 * no valid D-Bus name. */
DBusMessage* dmbus_notification_to_dbus_signal(notification_t* notification);

#endif
