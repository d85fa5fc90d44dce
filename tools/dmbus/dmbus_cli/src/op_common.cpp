/* What the commands share: an answer and its errors. */
#include "ops.h"
#include "printable.h"
#include "report.h"
#include "typing.h"

int answered(bus_session& bus, const char* verb, const std::string& path, request_t* req)
{
    if (!await_answer(bus, verb, path, req)) {
        return exit_failure;
    }
    return say_error_items(verb, path, request_reply(req)) ? exit_failure : exit_ok;
}

int put_typed_value(request_t* req, const cli_options& options, const assignment& a,
                    const std::function<bool(variant_t* out, const char** expected)>& typed)
{
    variant_t value{};
    variant_initialize(&value, variant_type_unknown);
    const char* expected = "";
    if (!typed(&value, &expected)) {
        variant_cleanup(&value);
        say("%s %s: invalid value %s for %s: %s", options.verb, printable(options.target.c_str()).c_str(),
            shown(a.value).c_str(), printable(a.name.c_str()).c_str(), expected);
        return exit_usage;
    }
    bool ok = request_addParameter(req, a.name.c_str(), &value);
    variant_cleanup(&value);
    if (!ok) {
        say("%s: %s", a.name.c_str(), error_string(dmbus_error));
        return exit_failure;
    }
    return -1;
}

int put_parameter_values(request_t* req, object_t* definition, const cli_options& options)
{
    for (const assignment& a : options.values) {
        parameter_t* p = object_getParameter(definition, a.name.c_str());
        /* A parameter the bus did not show: the value goes as text and the
         * bus says what is wrong with it (no such name, no right). */
        parameter_type_t type = p ? parameter_type(p) : parameter_type_string;
        int status = put_typed_value(req, options, a, [&](variant_t* out, const char** expected) {
            return type_parameter_value(type, a.value, out, expected);
        });
        if (status >= 0) {
            return status;
        }
    }
    return -1;
}
