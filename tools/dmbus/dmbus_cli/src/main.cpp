/* dmbus_cli: every operation of the data-model bus from a shell. */
#include <string.h>

#include <dmbus/dmbus.h>
#include <tvrtrace/tvrtrace.h>

#include "args.h"
#include "bus.h"
#include "ops.h"
#include "report.h"
#include "tool_output.h"

namespace {

// Maps the parsed command to its operation and returns that operation's exit status. help has no
// bus operation, so reaching it here yields exit_usage.
int run(bus_session& bus, const cli_options& options)
{
    switch (options.cmd) {
    case command::get:
        return op_get(bus, options);
    case command::set:
        return op_set(bus, options);
    case command::add:
        return op_add(bus, options);
    case command::del:
        return op_del(bus, options);
    case command::call:
        return op_call(bus, options);
    case command::find:
        return op_find(bus, options);
    case command::watch:
        return op_watch(bus, options);
    case command::setting:
        return op_setting(bus, options);
    case command::list:
        return op_list(bus, options);
    case command::describe:
        return op_describe(bus, options);
    case command::help:
        break;
    }
    return exit_usage;
}

} // namespace

int main(int argc, char** argv)
{
    // Keeps the default program_name when argv[0] is missing or empty; otherwise it takes the part
    // after the last slash, so "/usr/bin/dmbus_cli" becomes "dmbus_cli".
    if (argc > 0 && argv[0] && *argv[0]) {
        const char* slash = strrchr(argv[0], '/');
        program_name = slash ? slash + 1 : argv[0];
    }
    if (!tool_standardStreams()) {
        say("cannot write the output: standard output is closed");
        return exit_failure;
    }
    /* The framework's own trace lines stay off standard output. */
    tvrTraceOpen(program_name, TRACE_TYPE_STDERR);
    cli_options options;
    int status = parse_command_line(argc, argv, options);
    // Only a negative status means a command is to run against the bus; any other status is
    // returned as it is, and the bus is never touched.
    if (status < 0) {
        // The session lives in an inner scope, so its destructor runs before
        // connection_exitLibrary.
        connection_initLibrary();
        try {
            bus_session bus;
            bus.limit_time(options.time_limit);
            status = bus.open(options.uri) ? run(bus, options) : exit_failure;
        } catch (...) {
            say("out of memory");
            status = exit_failure;
        }
        connection_exitLibrary();
    }
    tvrTraceClose();
    // Output that failed to be written turns success into failure, but a usage status is kept.
    if (tool_outputFailed(program_name) && status != exit_usage) {
        status = exit_failure;
    }
    return status;
}
