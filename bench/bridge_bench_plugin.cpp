/* echo(text) -> text, for the bridge benchmark. */
#include <dmbus/dmbus.h>

#include <cstdlib>

#define PLUGIN_API extern "C" __attribute__((visibility("default")))

// Accepts any arguments and always reports success.
PLUGIN_API bool dmbus_plugin_initialize(dmbus_t*, int, char**)
{
    return true;
}

PLUGIN_API void dmbus_plugin_cleanup(void) {}

// Takes "text" by position 0 or by name and returns it as the function result, or fails when the
// argument is absent. The string argument_getChar fills in is freed after it has been set into
// ret.
PLUGIN_API function_exec_state_t bench_echo(function_call_t*, argument_value_list_t* args, variant_t* ret)
{
    char* text = nullptr;
    if (!argument_getChar(&text, args, 0, "text", nullptr)) {
        return function_exec_error;
    }
    variant_setChar(ret, text);
    free(text);
    return function_exec_done;
}
