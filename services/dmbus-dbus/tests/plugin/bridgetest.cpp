/* The bus side of the bridge's tests: the objects of bridgetest.odl, with
 * values a definition cannot write set at start. */
#include <dmbus/dmbus.h>

#include <cstdlib>
#include <string>
#include <vector>

// Gives the entry points C linkage and default visibility, so the shared library exports them
// under their plain names even when other symbols are hidden.
#define PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace {

// Sets the initial value of parameter `name` on the object at `path`, looked up from the data
// model's root. The result of neither lookup is checked, so `path` and `name` must be ones that
// bridgetest.odl declares.
void set_value(datamodel_t* dm, const char* path, const char* name, const variant_t* value)
{
    object_t* obj = object_getObject(datamodel_root(dm), path, 0, 0);
    parameter_setInitialValue(object_getParameter(obj, name), value);
}

/* Calls of hold not answered yet. */
std::vector<function_call_t*> held;

// Cancel handler that test_hold installs. It drops a call that ends before release runs, so
// release never answers it. std::erase removes every entry equal to `fcall`.
void forget_held(function_call_t* fcall, void*)
{
    std::erase(held, fcall);
}

// Turns `v` into an empty array variant and returns the list held inside it, so that callers can
// append items in place. The list sits in `v->data`, so it is usable only until `v` is cleaned up
// or set up again.
variant_list_t* list_of(variant_t* v)
{
    variant_initialize(v, variant_type_array);
    return v->data.list;
}

} // namespace

// Fills the parameters whose values a definition cannot write. The single variant `v` is reused:
// each value is built, passed to set_value and cleaned up before the next one. Returning true lets
// start-up go on.
PLUGIN_API bool dmbus_plugin_initialize(dmbus_t* dmbus, int, char**)
{
    datamodel_t* dm = dmbus_datamodel(dmbus);
    variant_t v{};
    variant_setDouble(&v, 1.5);
    set_value(dm, "Test", "Dbl", &v);
    variant_cleanup(&v);

    variant_list_t* list = list_of(&v);
    variant_list_addInt32(list, 1);
    variant_list_addInt32(list, 2);
    set_value(dm, "Test", "List", &v);
    variant_cleanup(&v);

    variant_initialize(&v, variant_type_map);
    variant_map_addInt32(v.data.map, "a", 1);
    variant_map_addChar(v.data.map, "b", "x");
    set_value(dm, "Test", "Map", &v);
    variant_cleanup(&v);

    // A 2 MiB string of 'b'. The temporary std::string lives until the end of the full expression,
    // so its c_str() stays valid for the whole variant_setChar call.
    variant_setChar(&v, std::string(2 * 1024 * 1024, 'b').c_str());
    set_value(dm, "Test.Big", "Blob", &v);
    variant_cleanup(&v);

    /* [[1], []] and [[1], "x"]: lists whose items differ. */
    variant_t inner{};
    // Builds [[1], []]. `inner` first becomes [1], is added and is cleaned up. It then becomes an
    // empty list again (list_of's result is not needed) and is added as the second item.
    list = list_of(&v);
    variant_list_addInt32(list_of(&inner), 1);
    variant_list_add(list, &inner);
    variant_cleanup(&inner);
    list_of(&inner);
    variant_list_add(list, &inner);
    variant_cleanup(&inner);
    set_value(dm, "Test.Bad", "Nested", &v);
    variant_cleanup(&v);

    // Builds [[1], "x"]: the second item is a string where the first one is a list.
    list = list_of(&v);
    variant_list_addInt32(list_of(&inner), 1);
    variant_list_add(list, &inner);
    variant_cleanup(&inner);
    variant_list_addChar(list, "x");
    set_value(dm, "Test.Bad", "Mixed", &v);
    variant_cleanup(&v);

    // Three raw bytes, one of them zero, so the value cannot be read as a C string.
    const unsigned char bytes[] = {0x00, 0xFF, 0x41};
    variant_setByteArray(&v, bytes, sizeof(bytes));
    set_value(dm, "Test.Bad", "Bytes", &v);
    variant_cleanup(&v);
    return true;
}

PLUGIN_API void dmbus_plugin_cleanup(void) {}

// Echoes the "text" argument. argument_getChar hands over a heap string, which is freed once it
// has been copied into `ret`. A missing argument ends the call with function_exec_error.
PLUGIN_API function_exec_state_t test_echo(function_call_t*, argument_value_list_t* args, variant_t* ret)
{
    char* text = nullptr;
    if (!argument_getChar(&text, args, 0, "text", nullptr)) {
        return function_exec_error;
    }
    variant_setChar(ret, text);
    free(text);
    return function_exec_done;
}

// Echoes a "value" argument of any type by copying its variant into `ret`, then releases the
// argument it took.
PLUGIN_API function_exec_state_t test_echov(function_call_t*, argument_value_list_t* args, variant_t* ret)
{
    argument_value_t* value = nullptr;
    if (!argument_get(&value, args, 0, "value")) {
        return function_exec_error;
    }
    variant_copy(ret, argument_value(value));
    argument_valueDestroy(value);
    return function_exec_done;
}

// Returns a + b as int32, for example 2 and 3 give 5. If either lookup fails, `a` is released
// before the error return.
PLUGIN_API function_exec_state_t test_add(function_call_t*, argument_value_list_t* args, variant_t* ret)
{
    argument_value_t* a = nullptr;
    argument_value_t* b = nullptr;
    if (!argument_get(&a, args, 0, "a") || !argument_get(&b, args, 0, "b")) {
        argument_valueDestroy(a);
        return function_exec_error;
    }
    variant_setInt32(ret, variant_int32(argument_value(a)) + variant_int32(argument_value(b)));
    argument_valueDestroy(a);
    argument_valueDestroy(b);
    return function_exec_done;
}

/* The position of the first blank, and what follows it as "rest". */
PLUGIN_API function_exec_state_t test_split(function_call_t*, argument_value_list_t* args, variant_t* ret)
{
    char* text = nullptr;
    if (!argument_getChar(&text, args, 0, "text", nullptr)) {
        return function_exec_error;
    }
    // The text is copied into `t` before it is freed, because substr below needs it.
    std::string t = text;
    free(text);
    // For example, "ab cd ef" returns 2 with rest "cd ef", and "abc" returns -1 with rest "".
    size_t blank = t.find(' ');
    variant_setInt32(ret, blank == std::string::npos ? -1 : int32_t(blank));
    argument_value_t* rest = argument_valueCreate("rest");
    variant_setChar(argument_value(rest), blank == std::string::npos ? "" : t.substr(blank + 1).c_str());
    // Appending to `args` hands "rest" back as an out argument alongside the return value.
    argument_valueAppend(args, rest);
    return function_exec_done;
}

PLUGIN_API function_exec_state_t test_fail(function_call_t* fcall, argument_value_list_t*, variant_t*)
{
    // The error is written to the request's reply before the error state is returned, so the
    // caller receives "Test failure" together with the failure code.
    reply_addError(request_reply(fcall_request(fcall)), dmbus_error_function_failed, "Test failure", "Test");
    return function_exec_error;
}

/* "name=value,..." of the arguments received. */
PLUGIN_API function_exec_state_t test_names(function_call_t*, argument_value_list_t* args, variant_t* ret)
{
    std::string out;
    // Takes arguments from the front until the list is empty, so `args` is consumed. For example,
    // a=1 and b="x" give "a=1,b=x". A value with no text gives "name=".
    while (argument_value_t* a = argument_valueTakeArgumentFirst(args)) {
        char* text = variant_char(argument_value(a));
        out += (out.empty() ? "" : ",") + std::string(argument_valueName(a)) + "=" + (text ? text : "");
        free(text);
        argument_valueDestroy(a);
    }
    variant_setChar(ret, out.c_str());
    return function_exec_done;
}

PLUGIN_API function_exec_state_t test_bump(function_call_t* fcall, argument_value_list_t*, variant_t*)
{
    // Reads Counter, writes it back plus one and commits, for example 4 becomes 5. A failed commit
    // ends the call with function_exec_error.
    object_t* obj = fcall_object(fcall);
    const variant_t* counter = object_parameterValue(obj, "Counter");
    object_parameterSetUInt32Value(obj, "Counter", variant_uint32(counter) + 1);
    return object_commit(obj) ? function_exec_done : function_exec_error;
}

PLUGIN_API function_exec_state_t test_who(function_call_t* fcall, argument_value_list_t*, variant_t* ret)
{
    // The caller's user ID as the framework reports it, for example "uid=0" when called as root.
    variant_setChar(ret, ("uid=" + std::to_string(fcall_userID(fcall))).c_str());
    return function_exec_done;
}

PLUGIN_API function_exec_state_t test_secret(function_call_t*, argument_value_list_t*, variant_t* ret)
{
    variant_setChar(ret, "secret");
    return function_exec_done;
}

/* Never answers: the request lives until its caller or the bus ends it. */
PLUGIN_API function_exec_state_t test_hang(function_call_t*, argument_value_list_t*, variant_t*)
{
    return function_exec_executing;
}

/* Answered when release is called: a call under way for as long as a test
 * wants. */
PLUGIN_API function_exec_state_t test_hold(function_call_t* fcall, argument_value_list_t*, variant_t*)
{
    // The handler is set before the call is stored, so a call cancelled at any point after it is
    // stored is removed from `held` again.
    fcall_setCancelHandler(fcall, forget_held);
    held.push_back(fcall);
    return function_exec_executing;
}

/* Answers every held call with "released"; returns how many there were. */
PLUGIN_API function_exec_state_t test_release(function_call_t*, argument_value_list_t*, variant_t* ret)
{
    // `held` is emptied first, so the loop walks a private vector. An erase from `held` during the
    // loop cannot disturb the iteration, and calls held from now on wait for the next release.
    std::vector<function_call_t*> calls;
    calls.swap(held);
    for (function_call_t* fcall : calls) {
        request_t* req = fcall_request(fcall);
        peer_info_t* peer = fcall_peer(fcall);
        // A call without a request or a peer gets no answer, but it still counts in the size
        // returned below.
        if (!req || !peer) {
            continue;
        }
        variant_t value{};
        variant_setChar(&value, "released");
        // The answer is written in nested order: reply begin, function-return begin, the value,
        // function-return end, reply end.
        dmbus_replyBegin(peer, req, 0);
        dmbus_writeFunctionReturnBegin(peer, req);
        dmbus_writeReturnValue(peer, req, &value);
        dmbus_writeFunctionReturnEnd(peer, req);
        dmbus_replyEnd(peer, req);
        variant_cleanup(&value);
        /* The framework frees the call with its request. */
        request_setDone(req);
    }
    variant_setUInt32(ret, uint32_t(calls.size()));
    return function_exec_done;
}
