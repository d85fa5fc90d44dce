// A client module for dmbus_client that calls one UserManagement function
// with the host's pass-on arguments and prints the answer as JSON:
//   dmbus_client -f -s acctsvc_call.so -a authenticate alice secret
// prints "authenticate -> true" and stops the host. Arguments are passed by
// position as texts, in the function's declared order. An error answer, no
// answer or a cancelled call makes the host exit with 1.
#include <dmbus/dmbus.h>
#include <dmbus_jsonvp.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

// The client host's exit status for its modules; weak, so that the module
// still loads into a host without it.
extern "C" int client_exit_status __attribute__((weak));

namespace {

request_t* pending = nullptr;
std::string function;
std::string host = "dmbus_client"; /* the host's -n name */

void failed()
{
    if (&client_exit_status)
        client_exit_status = 1;
}

/* An answer that does not reach its reader (a full disk, a closed pipe)
 * is a failed call, said on stderr in the host's name. */
void flushOrFail()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) {
        return;
    }
    int err = errno;
    std::fprintf(stderr, "%s: cannot write the answer of %s: %s\n", host.c_str(), function.c_str(),
                 err ? std::strerror(err) : "write error");
    failed();
}

void printAnswer(request_t* req)
{
    bool answered = false;
    for (reply_item_t* it = reply_firstItem(request_reply(req)); it; it = reply_nextItem(it)) {
        if (reply_item_type(it) == reply_type_error) {
            const char* desc = reply_item_errorDescription(it);
            const char* info = reply_item_errorInfo(it);
            std::printf("%s error 0x%x: %s (%s)\n", function.c_str(), reply_item_error(it), desc ? desc : "",
                        info ? info : "");
            failed();
        } else if (reply_item_type(it) == reply_type_function_return) {
            std::printf("%s -> ", function.c_str());
            jsonvp_writeStream(stdout, reply_item_returnValue(it));
            argument_value_list_t* outs = reply_item_returnArguments(it);
            for (auto* a = argument_valueFirstArgument(outs); a; a = argument_valueNextArgument(a)) {
                std::printf(" %s=", argument_valueName(a));
                jsonvp_writeStream(stdout, argument_value(a));
            }
            std::printf("\n");
            answered = true;
        }
    }
    if (!answered) {
        std::printf("%s: no answer\n", function.c_str());
        failed();
    }
    flushOrFail();
}

bool onDone(request_t* req, dmbus_t*, peer_info_t*, void*)
{
    printAnswer(req);
    raise(SIGTERM);
    return true;
}

void onCancel(request_t*, void*)
{
    std::printf("%s: cancelled\n", function.c_str());
    flushOrFail();
    failed();
    raise(SIGTERM);
}

} // namespace

EXPORT bool dmbus_client_initialize(dmbus_t* ctx, int argc, char** argv)
{
    if (argc < 1) {
        std::fprintf(stderr, "usage: dmbus_client -s acctsvc_call.so -a FUNCTION [ARGUMENT...]\n");
        return false;
    }
    function = argv[0];
    if (const char* name = dmbus_name(ctx)) {
        host = name;
    }
    peer_info_t* bus = dmbus_systemBus(ctx, false);
    // Without a bus the host says why it did not start.
    pending = request_create_executeFunction("UserManagement", function.c_str(), 0);
    if (!bus || !pending) {
        // A module that does not start is not cleaned up by the host.
        request_destroy(pending);
        pending = nullptr;
        return false;
    }
    for (int i = 1; i < argc; i++) {
        variant_t v{};
        variant_setChar(&v, argv[i]);
        request_addParameter(pending, "", &v);
        variant_cleanup(&v);
    }
    request_setDoneHandler(pending, onDone);
    request_setCancelHandler(pending, onCancel);
    if (!dmbus_sendRequest(ctx, bus, pending)) {
        request_destroy(pending);
        pending = nullptr;
        return false;
    }
    return true;
}

EXPORT void dmbus_client_cleanup(void)
{
    request_destroy(pending);
    pending = nullptr;
}
