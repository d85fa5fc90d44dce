#ifndef DMBUS_UTILS_ERROR_H
#define DMBUS_UTILS_ERROR_H

#include <dmbus/utils/api.h>

DMBUS_BEGIN_DECLS

/* Below 0x10000 a code is a system error number (errno). Above, the high
 * half names the range: 0x1 common, 0x2 utilities, 0x3 core (data model and
 * requests), 0x4 communication, 0x5 address look-up (0x50000 + the
 * getaddrinfo code's magnitude). */
typedef enum _dmbus_error_t {
    dmbus_error_none = 0,

    dmbus_error_common = 0x10000,
    dmbus_error_invalid_parameter = 0x10001,
    dmbus_error_no_memory = 0x10002,
    dmbus_error_not_implemented = 0x10003,
    dmbus_error_invalid_state = 0x10004,
    dmbus_error_out_of_range = 0x10005,

    dmbus_error_utilities = 0x20000,
    dmbus_error_invalid_value = 0x20001,      /* a value that cannot be converted */
    dmbus_error_type_mismatch = 0x20002,
    dmbus_error_invalid_uri = 0x20003,
    dmbus_error_parse = 0x20004,

    dmbus_error_core = 0x30000,
    dmbus_error_invalid_path = 0x30001,
    dmbus_error_invalid_name = 0x30002,
    dmbus_error_invalid_type = 0x30003,
    dmbus_error_not_template = 0x30004,
    dmbus_error_not_instance = 0x30005,
    dmbus_error_invalid_key = 0x30006,
    dmbus_error_invalid_index = 0x30007,
    dmbus_error_validation_failed = 0x30008,
    dmbus_error_access_denied = 0x30009,
    dmbus_error_not_found = 0x3000a,
    dmbus_error_invalid_request = 0x3000b,
    dmbus_error_request_cancelled = 0x3000c,
    dmbus_error_function_failed = 0x3000d,
    dmbus_error_invalid_argument = 0x3000e,
    dmbus_error_missing_argument = 0x3000f,
    dmbus_error_definition = 0x30010,         /* a definition file could not be loaded */
    dmbus_error_plugin = 0x30011,             /* a plug-in could not be loaded or started */
    dmbus_error_save = 0x30012,
    dmbus_error_transaction = 0x30013,        /* commit while committing, or nothing staged */
    dmbus_error_handler_failed = 0x30014,
    dmbus_error_object_deleted = 0x30015,
    dmbus_error_template_only = 0x30016,
    dmbus_error_read_only = 0x30017,
    dmbus_error_invalid_notification_type = 0x30018,
    dmbus_error_already_exists = 0x30019,

    dmbus_error_communication = 0x40000,
    dmbus_error_connection_failed = 0x40001,
    dmbus_error_connection_closed = 0x40002,
    dmbus_error_protocol = 0x40003,           /* a malformed or oversized frame */
    dmbus_error_no_route = 0x40004,           /* no process serves the path */
    dmbus_error_timeout = 0x40005,
    dmbus_error_not_connected = 0x40006,

    dmbus_error_address_lookup = 0x50000,
} dmbus_error_t;

/* The framework's last error. Callers may assign it too. */
DMBUS_API extern dmbus_error_t dmbus_error;

/* The text of a code; never NULL. */
DMBUS_API const char* error_string(dmbus_error_t code);

DMBUS_END_DECLS

#endif
