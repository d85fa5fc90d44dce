#ifndef DMBUS_CLI_OPS_H
#define DMBUS_CLI_OPS_H

/* The commands; each returns the exit status, its failures said. */

#include <functional>

#include "args.h"
#include "bus.h"

int op_get(bus_session& bus, const cli_options& options);
int op_find(bus_session& bus, const cli_options& options);
int op_set(bus_session& bus, const cli_options& options);
int op_add(bus_session& bus, const cli_options& options);
int op_del(bus_session& bus, const cli_options& options);
int op_call(bus_session& bus, const cli_options& options);
int op_watch(bus_session& bus, const cli_options& options);
int op_setting(bus_session& bus, const cli_options& options);
int op_list(bus_session& bus, const cli_options& options);
int op_describe(bus_session& bus, const cli_options& options);

/* Sends a request and waits for its answer; the exit status: 0 when it
 * was answered without error items, else 1 with each error said. */
int answered(bus_session& bus, const char* verb, const std::string& path, request_t* req);

/* Puts one value into the request as `typed` makes it of its text. -1 when
 * it went in; else the exit status, a value the type cannot take said as a
 * usage error of the command. */
int put_typed_value(request_t* req, const cli_options& options, const assignment& a,
                    const std::function<bool(variant_t* out, const char** expected)>& typed);

/* Puts the command's values into the request, each typed by the parameter
 * of that name of the definition (an object or template the bus sent). -1
 * when all went in; else the exit status, the value the type cannot take
 * said as a usage error. */
int put_parameter_values(request_t* req, object_t* definition, const cli_options& options);

#endif
