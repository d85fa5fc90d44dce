/* call: a function of an object, its return value and out-arguments. */
#include <stdio.h>
#include <string.h>

#include <cmdline.h>
#include <dmbus_jsonvp.h>

#include "ops.h"
#include "output.h"
#include "printable.h"
#include "report.h"
#include "resolve.h"
#include "typing.h"

namespace {

/* The function of that name the bus showed (the ones the caller may call). */
function_t* find_function(object_t* obj, const std::string& name)
{
    // Finds only among the functions returned with the object, which is why op_call resolves it
    // with request_get_functions.
    for (function_t* fn = object_firstFunction(obj); fn; fn = object_nextFunction(fn)) {
        if (name == function_name(fn)) {
            return fn;
        }
    }
    return nullptr;
}

// Matches only arguments carrying the in attribute, so the name of an out-only argument is refused
// as no such argument.
function_argument_t* find_in_argument(function_t* fn, const std::string& name)
{
    for (function_argument_t* a = function_firstArgument(fn); a; a = function_nextArgument(a)) {
        if (name == function_argumentName(a) && (function_argumentAttributes(a) & argument_attr_in)) {
            return a;
        }
    }
    return nullptr;
}

/* The arguments by name, typed by the function's declaration; a function
 * the bus did not show gets them as text, and the bus answers. -1 when all
 * went in, else the exit status. */
int put_arguments(request_t* req, function_t* fn, const cli_options& options)
{
    // Stops at the first value that fails and returns its status; the caller then drops the
    // request unsent.
    for (const assignment& a : options.values) {
        // Without a definition every value goes as a string.
        argument_type_t type = argument_type_string;
        if (fn) {
            function_argument_t* arg = find_in_argument(fn, a.name);
            if (!arg) {
                say("%s %s: %s has no argument %s", options.verb, options.target.c_str(), options.second.c_str(),
                    a.name.c_str());
                return exit_usage;
            }
            type = function_argumentType(arg);
        }
        // put_typed_value returns -1 when the value was typed and added, otherwise an exit status.
        int status = put_typed_value(req, options, a, [&](variant_t* out, const char** expected) {
            return type_argument_value(type, a.value, out, expected);
        });
        if (status >= 0) {
            return status;
        }
    }
    return -1;
}

void print_return(reply_item_t* item, bool json)
{
    const variant_t* value = reply_item_returnValue(item);
    argument_value_list_t* outs = reply_item_returnArguments(item);
    // JSON output is a single object, {"return":...,"arguments":{NAME:VALUE,...}}, followed by a
    // newline.
    if (json) {
        variant_t all{};
        variant_initialize(&all, variant_type_map);
        variant_t arguments{};
        variant_initialize(&arguments, variant_type_map);
        for (argument_value_t* a = outs ? argument_valueFirstArgument(outs) : nullptr; a;
             a = argument_valueNextArgument(a)) {
            variant_map_add(variant_da_map(&arguments), argument_valueName(a), argument_value(a));
        }
        variant_map_add(variant_da_map(&all), "return", value);
        variant_map_addMapMove(variant_da_map(&all), "arguments", variant_da_map(&arguments));
        print_json(&all);
        fputc('\n', stdout);
        variant_cleanup(&arguments);
        variant_cleanup(&all);
        return;
    }
    /* A function without a return type prints no line for it. */
    if (variant_type(value) != variant_type_unknown) {
        printf("%s\n", value_text(value).c_str());
    }
    // Each out-argument is printed as NAME=VALUE, with the name passed through printable.
    for (argument_value_t* a = outs ? argument_valueFirstArgument(outs) : nullptr; a;
         a = argument_valueNextArgument(a)) {
        printf("%s=%s\n", printable(argument_valueName(a)).c_str(), value_text(argument_value(a)).c_str());
    }
}

} // namespace

int op_call(bus_session& bus, const cli_options& options)
{
    bus_object found;
    // Resolving also fetches the object's functions, whose declarations type the arguments.
    if (!resolve_object(bus, options.verb, options.target, 0, request_get_functions, found)) {
        return exit_failure;
    }
    request_ptr req(
        request_create_executeFunction(found.path.c_str(), options.second.c_str(), request_function_named_args));
    // answered with a null request reports the failure and returns exit_failure.
    if (!req) {
        return answered(bus, options.verb, options.target, nullptr);
    }
    // fn is null when the bus did not show the function; put_arguments then sends every argument
    // as text and leaves the error to the bus.
    int status = put_arguments(req.get(), find_function(found.obj, options.second), options);
    if (status >= 0) {
        return status;
    }
    status = answered(bus, options.verb, options.target, req.get());
    if (status != exit_ok) {
        return status;
    }
    // Prints the first function-return item of the answer and ignores any other items.
    for (reply_item_t* item = reply_firstItem(request_reply(req.get())); item; item = reply_nextItem(item)) {
        if (reply_item_type(item) == reply_type_function_return) {
            print_return(item, options.json);
            return exit_ok;
        }
    }
    say("%s %s: the answer holds no return of %s", options.verb, options.target.c_str(), options.second.c_str());
    return exit_failure;
}
