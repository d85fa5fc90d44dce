/* Records its start (with the pass-on arguments and what the host exports)
 * and its stop. */
#include "module_log.hpp"

#include <dmbus/dmbus.h>

#include <dlfcn.h>

#include <string>

MODULE_API bool dmbus_client_initialize(dmbus_t* dmbus, int argc, char** argv)
{
    // Must come first, because line() writes nothing until open() has taken the log path from
    // argv[0].
    module_log::open(argc, argv);
    // With argv {dir/log, x} and argc 2 this builds "init argc=2 [dir/log x]", the first line
    // MixedModulesStartAndStop expects.
    std::string text = "init argc=" + std::to_string(argc) + " [";
    for (int i = 0; i < argc; i++) {
        text += (i ? " " : "") + std::string(argv[i]);
    }
    module_log::line(text + "]");

    // Looks appconfig up in the global symbol scope; when the host exports none, config is null
    // and the next lines log (none) and differs.
    auto* config = static_cast<client_config_t*>(dlsym(RTLD_DEFAULT, "appconfig"));
    module_log::line(std::string("appconfig.name=") + (config && config->name ? config->name : "(none)"));
    bool context = config && config->dmbus == dmbus;
    module_log::line(std::string("appconfig.dmbus ") + (context ? "matches" : "differs"));
    // Each name is logged as resolves or missing, so a test can check which host data reaches
    // modules.
    for (const char* name : {"clients", "sofile_handle", "heapuri"}) {
        module_log::line(std::string(name) + (dlsym(RTLD_DEFAULT, name) ? " resolves" : " missing"));
    }
    /* Host routines must stay out of reach. */
    for (const char* name : {"dmbus_client_connect_system", "dmbus_client_eventloop", "parse_arguments"}) {
        // Logged only when found, so the expected log holds no such line while these routines stay
        // hidden.
        if (dlsym(RTLD_DEFAULT, name)) {
            module_log::line(std::string(name) + " visible");
        }
    }
    // Start succeeds only when the host passed a context.
    return dmbus != nullptr;
}

MODULE_API void dmbus_client_cleanup(void)
{
    module_log::line("cleanup");
}
