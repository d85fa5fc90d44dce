/* A plug-in for the host's tests: writes what happens to it into the file
 * named by its first pass-on argument (or $TESTPLUGIN_LOG). */
#include <dmbus/dmbus.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#define PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace {

std::string log_path;

void log_line(const std::string& text)
{
    if (log_path.empty()) {
        return;
    }
    if (FILE* f = std::fopen(log_path.c_str(), "a")) {
        std::fprintf(f, "%s\n", text.c_str());
        std::fclose(f);
    }
}

} // namespace

PLUGIN_API bool dmbus_plugin_initialize(dmbus_t* dmbus, int argc, char** argv)
{
    if (argc > 0 && argv[0]) {
        log_path = argv[0];
    } else if (const char* env = std::getenv("TESTPLUGIN_LOG")) {
        log_path = env;
    }
    std::string text = "init argc=" + std::to_string(argc) + " [";
    for (int i = 0; i < argc; i++) {
        text += (i ? " " : "") + std::string(argv[i]);
    }
    log_line(text + "]");
    auto* config = static_cast<plugin_config_t*>(dlsym(RTLD_DEFAULT, "appconfig"));
    log_line(std::string("appconfig.name=") + (config && config->name ? config->name : "(none)"));
    /* The host's routines of the same names must not be what we reach. */
    void* init = dlsym(RTLD_DEFAULT, "dmbus_plugin_initialize");
    log_line(init == reinterpret_cast<void*>(&dmbus_plugin_initialize) ? "entry is own" : "entry is foreign");
    for (const char* name : {"dmbus_plugin_connect_system", "dmbus_plugin_eventloop", "parse_arguments"}) {
        if (dlsym(RTLD_DEFAULT, name)) {
            log_line(std::string(name) + " visible");
        }
    }
    return dmbus != nullptr;
}

PLUGIN_API void dmbus_plugin_cleanup(void)
{
    log_line("cleanup");
}
