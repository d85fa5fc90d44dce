/* Serves the host's bus on a socket of its own (its second pass-on
 * argument) as well: a peer there is answered from the host's loop, so
 * that a test sees whether the loop runs. */
#include "module_log.hpp"

#include <dmbus/dmbus.h>

MODULE_API bool dmbus_client_initialize(dmbus_t* dmbus, int argc, char** argv)
{
    module_log::open(argc, argv);
    if (argc < 2 || !connection_listenOnIPC(dmbus_connection(dmbus), argv[1])) {
        module_log::line("not listening");
        return false;
    }
    module_log::line("listening");
    return true;
}

MODULE_API void dmbus_client_cleanup(void) {}
