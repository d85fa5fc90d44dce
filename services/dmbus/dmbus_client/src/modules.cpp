#include "dmbus_client.h"

#include <dmbus_daemon/daemon.h>

#include <cmdline.h>
#include <dlfcn.h>

#include <string>
#include <vector>

namespace {

/* What the start-up did with one item of `clients`, in the same order. */
struct Module {
    void* handle = nullptr; /* opened at start; closed once at exit */
    bool started = false;   /* its initialize entry ran and said yes, or it has none */
};

std::vector<Module> modules;

using module_init_t = bool (*)(dmbus_t*, int, char**);
using module_cleanup_t = void (*)(void);

const char* path_of(string_list_iterator_t* item)
{
    return string_buffer(string_list_iterator_data(item));
}

/* The loader's words, without the path it starts them with. */
std::string loaderReason(const char* path, const char* error)
{
    std::string text = error ? error : "unknown error";
    std::string prefix = std::string(path) + ": ";
    if (text.compare(0, prefix.size(), prefix) == 0 && text.size() > prefix.size()) {
        text.erase(0, prefix.size());
    }
    return text;
}

} // namespace

bool dmbus_client_loadModules(dmbus_t* dmbus)
{
    modules.clear();
    for (string_list_iterator_t* item = string_list_first(&clients); item;
         item = string_list_iterator_next(item)) {
        modules.emplace_back();
        Module& module = modules.back();
        const char* path = path_of(item);
        TRACE_INFO("Loading sofile %s", path);
        if (!*path) {
            TRACE_ERROR("No sofile specified");
            cmdline_complain(appconfig.name, "-s with an empty path: no module loaded");
            continue;
        }
        sofile_handle = dlopen(path, RTLD_NOW);
        if (!sofile_handle) {
            const char* error = dlerror();
            TRACE_ERROR("Failed to load sofile %s (%s)", path, error ? error : "");
            cmdline_complain(appconfig.name, "cannot load module %s: %s; going on without it", path,
                             loaderReason(path, error).c_str());
            continue;
        }
        module.handle = sofile_handle;
        dlerror();
        auto init = reinterpret_cast<module_init_t>(dlsym(module.handle, "dmbus_client_initialize"));
        if (init) {
            if (!init(dmbus, appconfig.client_argc, appconfig.client_argv)) {
                TRACE_ERROR("dmbus_client_initialize failed");
                /* A module that needs the bus fails without it: say both. */
                std::string bus = appconfig.system_bus ? "" : daemon_failureReason();
                daemon_failedBecause("module %s: dmbus_client_initialize failed%s%s", path, bus.empty() ? "" : "; ",
                                     bus.c_str());
                return false;
            }
        } else if (const char* error = dlerror()) {
            TRACE_WARNING("dmbus_client_initialize could not be resolved %s", error);
        }
        module.started = true;
        TRACE_INFO("sofile loaded");
    }
    return true;
}

void dmbus_client_stopModules(void)
{
    size_t index = 0;
    for (string_list_iterator_t* item = string_list_first(&clients); item;
         item = string_list_iterator_next(item), index++) {
        const char* path = path_of(item);
        TRACE_INFO("Unloading sofile %s", path);
        if (!*path) {
            TRACE_ERROR("No sofile specified");
            continue;
        }
        /* Only a module that started is stopped; nothing is loaded now. */
        if (index >= modules.size() || !modules[index].handle || !modules[index].started) {
            continue;
        }
        sofile_handle = modules[index].handle;
        dlerror();
        auto cleanup = reinterpret_cast<module_cleanup_t>(dlsym(sofile_handle, "dmbus_client_cleanup"));
        if (cleanup) {
            cleanup();
        } else if (const char* error = dlerror()) {
            TRACE_WARNING("dmbus_client_cleanup could not be resolved %s", error);
        }
    }
}

void dmbus_client_unloadModules(void)
{
    /* After the context is gone: no handler of a module can run any more. */
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
        if (it->handle) {
            dlclose(it->handle);
        }
    }
    modules.clear();
    sofile_handle = nullptr;
}
