/* Calls its own cleanup entry from its initialize entry, as a module that
 * undoes a half-done start would. The call must reach this module, not a
 * host routine of the same name. */
#include "module_log.hpp"

#include <dmbus/dmbus.h>

MODULE_API void dmbus_client_cleanup(void)
{
    module_log::line("module-cleanup");
}

MODULE_API bool dmbus_client_initialize(dmbus_t*, int argc, char** argv)
{
    module_log::open(argc, argv);
    module_log::line("init");
    dmbus_client_cleanup();
    return true;
}
