/* Refuses to start. */
#include "module_log.hpp"

#include <dmbus/dmbus.h>

// Refusing start makes the host exit with status 255, as SecondModuleRefusesStart checks.
MODULE_API bool dmbus_client_initialize(dmbus_t*, int argc, char** argv)
{
    module_log::open(argc, argv);
    module_log::line("init refused");
    return false;
}

MODULE_API void dmbus_client_cleanup(void)
{
    module_log::line("cleanup");
}
