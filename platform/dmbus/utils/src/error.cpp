/*
 * Maps dmbus error codes to readable text and holds the global dmbus_error that the utility
 * functions set when a call fails. Small codes go to the C library's errno text, a second range
 * goes to the address-lookup error text, and any other value is looked up in a fixed table of code
 * and message pairs.
 */
#include <dmbus/utils/error.h>

#include <netdb.h>
#include <string.h>

// Shared last-error value. The functions in these files write it on failure and none of them reset
// it on success, so it means something only right after a call that reported failure.
dmbus_error_t dmbus_error = dmbus_error_none;

namespace {

struct entry {
    dmbus_error_t code;
    const char* text;
};

// error_string searches this table linearly, so order does not matter. Codes missing from it fall
// back to "Unknown error".
constexpr entry texts[] = {
    {dmbus_error_none, "Success"},
    {dmbus_error_common, "Unknown error"},
    {dmbus_error_invalid_parameter, "Invalid parameter"},
    {dmbus_error_no_memory, "Out of memory"},
    {dmbus_error_not_implemented, "Not implemented"},
    {dmbus_error_invalid_state, "Invalid state"},
    {dmbus_error_out_of_range, "Value out of range"},
    {dmbus_error_utilities, "Utilities error"},
    {dmbus_error_invalid_value, "Invalid value"},
    {dmbus_error_type_mismatch, "Type mismatch"},
    {dmbus_error_invalid_uri, "Invalid URI"},
    {dmbus_error_parse, "Parse error"},
    {dmbus_error_core, "Data model error"},
    {dmbus_error_invalid_path, "Invalid path"},
    {dmbus_error_invalid_name, "Invalid name"},
    {dmbus_error_invalid_type, "Invalid type"},
    {dmbus_error_not_template, "Object is not a template"},
    {dmbus_error_not_instance, "Object is not an instance"},
    {dmbus_error_invalid_key, "Invalid key"},
    {dmbus_error_invalid_index, "Invalid index"},
    {dmbus_error_validation_failed, "Validation failed"},
    {dmbus_error_access_denied, "Access denied"},
    {dmbus_error_not_found, "Not found"},
    {dmbus_error_invalid_request, "Invalid request"},
    {dmbus_error_request_cancelled, "Request cancelled"},
    {dmbus_error_function_failed, "Function failed"},
    {dmbus_error_invalid_argument, "Invalid argument"},
    {dmbus_error_missing_argument, "Missing argument"},
    {dmbus_error_definition, "Definition file error"},
    {dmbus_error_plugin, "Plug-in error"},
    {dmbus_error_save, "Save failed"},
    {dmbus_error_transaction, "Transaction error"},
    {dmbus_error_handler_failed, "Handler failed"},
    {dmbus_error_object_deleted, "Object deleted"},
    {dmbus_error_template_only, "Template only"},
    {dmbus_error_read_only, "Read only"},
    {dmbus_error_invalid_notification_type, "Invalid notification type"},
    {dmbus_error_already_exists, "Already exists"},
    {dmbus_error_communication, "Communication error"},
    {dmbus_error_connection_failed, "Connection failed"},
    {dmbus_error_connection_closed, "Connection closed"},
    {dmbus_error_protocol, "Protocol error"},
    {dmbus_error_no_route, "No route to the object"},
    {dmbus_error_timeout, "Timed out"},
    {dmbus_error_not_connected, "Not connected"},
    {dmbus_error_address_lookup, "Address look-up failed"},
};

} // namespace

extern "C" const char* error_string(dmbus_error_t code)
{
    unsigned value = static_cast<unsigned>(code);
    // Values 1 to 0xFFFF are treated as errno numbers, so strerror decides their text.
    if (value > 0 && value < 0x10000)
        return strerror(static_cast<int>(value));
    // Values just above 0x50000 carry an address-lookup code as an offset that is negated before
    // use; for example 0x50002 gives gai_strerror(-2).
    if (value > 0x50000 && value < 0x60000)
        return gai_strerror(-static_cast<int>(value - 0x50000));
    // Reached only for zero and for values outside both ranges above.
    for (const entry& e : texts) {
        if (e.code == code)
            return e.text;
    }
    return "Unknown error";
}
