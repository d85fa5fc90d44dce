// The example plug-in: everything it serves is declared in example.odl, which
// binds the handlers and functions below by their exported names.
#include <dmbus/dm/context.h>
#include <dmbus/dm/dm.h>
#include <dmbus/dm/fcall.h>
#include <dmbus/utils/error.h>
#include <tvrtrace/tvrtrace.h>

#include <ctime>

// extern "C" keeps the exported names unmangled, and default visibility keeps them in the dynamic
// symbol table even when other symbols are hidden.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Set by dmbus_plugin_initialize and cleared by dmbus_plugin_cleanup. The readers check it for
// null.
object_t* counters = nullptr; // Example.Counter
// Set when the plug-in initializes; example_started reports it as UTC.
time_t started = 0;

// An optional uint32 argument; false when present but no uint32.
bool optionalUInt32(argument_value_list_t* args, const char* name, uint32_t* value)
{
    argument_value_t* arg = nullptr;
    // An absent argument leaves *value untouched, so the caller's default stands: in
    // example_increment, by keeps Step.
    if (!argument_get(&arg, args, 0, name))
        return true;
    bool ok = variant_toUInt32(value, argument_value(arg));
    argument_valueDestroy(arg);
    return ok;
}

bool appendUInt32(argument_value_list_t* args, const char* name, uint32_t value)
{
    argument_value_t* arg = argument_valueCreate(name);
    // On any failure the created argument is destroyed instead of being left unappended.
    if (!arg || !variant_setUInt32(argument_value(arg), value) || !argument_valueAppend(args, arg)) {
        argument_valueDestroy(arg);
        return false;
    }
    return true;
}

} // namespace

EXPORT bool dmbus_plugin_initialize(dmbus_t* ctx, int argc, char** argv)
{
    // Looked up once. Without it, initialization fails and the plug-in does not start.
    counters = object_getObject(datamodel_root(dmbus_datamodel(ctx)), "Example.Counter", 0, 0);
    if (!counters) {
        TRACE_ERROR("Example.Counter is missing from the definition");
        return false;
    }
    started = time(nullptr);
    TRACE_INFO("example plug-in started with %u counters", object_instanceCount(counters));
    return true;
}

EXPORT void dmbus_plugin_cleanup(void)
{
    counters = nullptr;
}

EXPORT bool example_started(parameter_t* param, variant_t* value)
{
    struct tm tm {};
    return gmtime_r(&started, &tm) && variant_setDateTime(value, &tm);
}

EXPORT bool example_counterCount(parameter_t* param, variant_t* value)
{
    return variant_setUInt32(value, counters ? object_instanceCount(counters) : 0);
}

// A counter added without a name is named after its key.
EXPORT bool example_counterAdded(object_t* tmpl, object_t* inst)
{
    const variant_t* name = object_parameterValue(inst, "Name");
    const char* text = name ? variant_da_char(name) : nullptr;
    // An empty name counts as no name.
    if (text && *text)
        return true;
    return object_parameterSetCharValue(inst, "Name", object_name(inst, path_attr_key_notation));
}

EXPORT function_exec_state_t example_increment(function_call_t* fcall, argument_value_list_t* args, variant_t* retval)
{
    object_t* counter = fcall_object(fcall);
    uint32_t by = variant_uint32(object_parameterValue(counter, "Step"));
    if (!optionalUInt32(args, "by", &by)) {
        dmbus_error = dmbus_error_invalid_argument;
        return function_exec_error;
    }
    // The sum is uint32 and wraps, so a Value of 4294967295 increased by 1 becomes 0.
    uint32_t value = variant_uint32(object_parameterValue(counter, "Value")) + by;
    // If the set or the commit fails, the rollback drops the pending change. dmbus_error is set
    // only for a bad argument.
    if (!object_parameterSetUInt32Value(counter, "Value", value) || !object_commit(counter)) {
        object_rollback(counter);
        return function_exec_error;
    }
    return variant_setUInt32(retval, value) ? function_exec_done : function_exec_error;
}

EXPORT function_exec_state_t example_read(function_call_t* fcall, argument_value_list_t* args, variant_t* retval)
{
    object_t* counter = fcall_object(fcall);
    uint32_t value = variant_uint32(object_parameterValue(counter, "Value"));
    // Replaces whatever arguments came in with value and step as the results. The return value is
    // true only when Value is 0.
    argument_valueClear(args);
    if (!appendUInt32(args, "value", value) ||
        !appendUInt32(args, "step", variant_uint32(object_parameterValue(counter, "Step"))))
        return function_exec_error;
    return variant_setBool(retval, value == 0) ? function_exec_done : function_exec_error;
}

EXPORT function_exec_state_t example_total(function_call_t* fcall, argument_value_list_t* args, variant_t* retval)
{
    // Summed in 64 bits, so two counters at 4000000000 give 8000000000. Without counters, the
    // total is 0.
    uint64_t sum = 0;
    for (object_t* c = counters ? object_firstInstance(counters) : nullptr; c; c = object_nextInstance(c))
        sum += variant_uint32(object_parameterValue(c, "Value"));
    return variant_setUInt64(retval, sum) ? function_exec_done : function_exec_error;
}
