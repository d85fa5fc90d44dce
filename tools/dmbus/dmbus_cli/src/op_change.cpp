/* set, add and del: changes of values and instances. */
#include <stdio.h>

#include <dmbus_jsonvp.h>

#include "ops.h"
#include "output.h"
#include "printable.h"
#include "report.h"
#include "resolve.h"

// set resolves the object with its parameters, so that each value can be typed from its
// parameter's declared type before the request is built.
int op_set(bus_session& bus, const cli_options& options)
{
    bus_object found;
    if (!resolve_object(bus, options.verb, options.target, 0, request_get_parameters, found)) {
        return exit_failure;
    }
    // A null request is passed to answered below, which reports it as a failure.
    request_ptr req(request_create_setObject(found.path.c_str(), 0));
    if (!req) {
        return answered(bus, options.verb, options.target, nullptr);
    }
    int status = put_parameter_values(req.get(), found.obj, options);
    // put_parameter_values returns -1 when every value went in, and only then is the request sent.
    return status >= 0 ? status : answered(bus, options.verb, options.target, req.get());
}

// add resolves the template with its parameters so that the new instance's values are typed from
// them.
int op_add(bus_session& bus, const cli_options& options)
{
    bus_object tmpl;
    if (!resolve_object(bus, options.verb, options.target, 0, request_get_parameters, tmpl)) {
        return exit_failure;
    }
    // Without a KEY operand the key is null, and the bus chooses the index.
    const char* key = options.has_second ? options.second.c_str() : nullptr;
    request_ptr req(request_create_addInstance(tmpl.path.c_str(), 0, key, 0));
    if (!req) {
        return answered(bus, options.verb, options.target, nullptr);
    }
    // A negative status means all values were added, so the request is sent; otherwise the typing
    // status is returned below.
    int status = put_parameter_values(req.get(), tmpl.obj, options);
    if (status < 0) {
        status = answered(bus, options.verb, options.target, req.get());
    }
    if (status != exit_ok) {
        return status;
    }
    /* The answer's first object is the new instance. */
    for (reply_item_t* item = reply_firstItem(request_reply(req.get())); item; item = reply_nextItem(item)) {
        // Only object items can name the new instance; every other item is skipped.
        if (reply_item_type(item) != reply_type_object) {
            continue;
        }
        std::string path = object_path_text(reply_item_object(item));
        if (options.json) {
            variant_t map{};
            variant_initialize(&map, variant_type_map);
            variant_map_addChar(variant_da_map(&map), "path", path.c_str());
            print_json(&map);
            fputc('\n', stdout);
            variant_cleanup(&map);
        } else {
            // The path goes through printable before it is printed, the same as every other text
            // the tool prints.
            printf("%s\n", printable(path.c_str()).c_str());
        }
        return exit_ok;
    }
    say("%s %s: the answer names no new instance", options.verb, options.target.c_str());
    return exit_failure;
}

// Resolving first turns an instance given by key into the path that the delete request uses.
int op_del(bus_session& bus, const cli_options& options)
{
    bus_object found;
    if (!resolve_object(bus, options.verb, options.target, 0, request_get_parameters, found)) {
        return exit_failure;
    }
    request_ptr req(request_create_deleteInstance(found.path.c_str(), 0));
    // A null request needs no check of its own: answered reports it as a failure.
    return answered(bus, options.verb, options.target, req.get());
}
