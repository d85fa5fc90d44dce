// Test plug-in: records how the framework drives it.
#include <dmbus/dm/dm.h>
#include <dmbus/dm/odl.h>

#include <cstring>

extern "C" {

// Counts of the framework's calls into this plug-in and what initialize found; it is exported with
// default visibility so it can be looked up by its symbol name.
struct odltest_counters {
    int initCalls;
    int cleanupCalls;
    int addedCalls;
    bool objectsSeen; // templates and default instances existed at initialize
    bool nestedLoad;
};

__attribute__((visibility("default"))) odltest_counters odltest_state;

// Arguments are handled in order and the first failing one ends the call with false, so with
// "load=x" before "fail" the nested load has already run by the time "fail" refuses.
__attribute__((visibility("default"))) bool dmbus_plugin_initialize(struct _dmbus_t* ctx, int argc, char** argv)
{
    // The tests hand over the data model itself as the context.
    auto* dm = reinterpret_cast<datamodel_t*>(ctx);
    odltest_state.initCalls++;
    object_t* tmpl = object_getObject(datamodel_root(dm), "Plug.Items", 0, 0);
    // The instance is looked up by key notation, so "first" is matched as a key, not as an index.
    odltest_state.objectsSeen = tmpl && object_getObject(tmpl, "first", path_attr_key_notation, 0);
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "fail") == 0)
            return false;
        if (std::strncmp(argv[i], "load=", 5) == 0) {
            // argv[i] + 5 skips the "load=" prefix: "load=extra.odl" hands on "extra.odl". The
            // definition goes into the same model from inside this initialize call.
            odltest_state.nestedLoad = datamodel_loadDefinition(dm, argv[i] + 5);
            if (!odltest_state.nestedLoad)
                return false;
        }
    }
    return true;
}

__attribute__((visibility("default"))) void dmbus_plugin_cleanup(void)
{
    odltest_state.cleanupCalls++;
}

__attribute__((visibility("default"))) bool plug_readCount(parameter_t* param, variant_t* value)
{
    // Reports the number of instances of the Items template directly below the object that owns
    // the parameter.
    return variant_setUInt32(value, object_instanceCount(object_getObject(parameter_owner(param), "Items", 0, 0)));
}

__attribute__((visibility("default"))) bool plug_itemAdded(object_t* tmpl, object_t* inst)
{
    // Counts each instance reported as added; returning true accepts it.
    odltest_state.addedCalls++;
    return true;
}

__attribute__((visibility("default"))) function_exec_state_t plug_echo(function_call_t* fcall,
                                                                       argument_value_list_t* args,
                                                                       variant_t* retval)
{
    // Completes at once and leaves args and retval untouched.
    return function_exec_done;
}
}
