/* Hears of each system-bus connection through the framework's peer events
 * and asks it for the root every time, as a module renews what it asked
 * for on a new connection. */
#include "module_log.hpp"

#include <dmbus/dmbus.h>

#include <vector>

namespace {

dmbus_t* context = nullptr;
std::vector<request_t*> asked;

bool answered(request_t*, dmbus_t*, peer_info_t*, void*)
{
    module_log::line("answered");
    return true;
}

void ask(peer_info_t* bus)
{
    request_t* req = request_create_getObject("", 0, 0);
    if (!req) {
        return;
    }
    request_setDoneHandler(req, answered);
    asked.push_back(req);
    if (!dmbus_sendRequest(context, bus, req)) {
        module_log::line("not sent");
    }
}

void opened(dmbus_t* dmbus, peer_info_t* peer, void*)
{
    if (peer && peer == dmbus_systemBus(dmbus, false)) {
        module_log::line("opened system bus");
        ask(peer);
    }
}

void closed(dmbus_t*, peer_info_t*, void*)
{
    module_log::line("closed");
}

} // namespace

MODULE_API bool dmbus_client_initialize(dmbus_t* dmbus, int argc, char** argv)
{
    module_log::open(argc, argv);
    context = dmbus;
    dmbus_setPeerHandlers(dmbus, opened, closed, nullptr);
    if (peer_info_t* bus = dmbus_systemBus(dmbus, false)) {
        module_log::line("started with system bus");
        ask(bus);
    } else {
        module_log::line("started without system bus");
    }
    return true;
}

MODULE_API void dmbus_client_cleanup(void)
{
    for (request_t* req : asked) {
        request_destroy(req);
    }
    asked.clear();
}
