#include <dmbus_daemon/daemon_bus.h>

#include <dlfcn.h>

namespace {

// Resolved once per process; the library stays loaded for the process's
// lifetime, since data models keep the resolver's address.
datamodel_groupResolver accountResolver()
{
    static bool tried = false;
    static datamodel_groupResolver resolver = nullptr;
    if (!tried) {
        tried = true;
        if (void* lib = dlopen(DAEMON_ACCOUNT_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
            resolver = reinterpret_cast<datamodel_groupResolver>(dlsym(lib, "acctsvc_groupResolver"));
            if (!resolver) {
                dlclose(lib);
            }
        }
    }
    return resolver;
}

} // namespace

bool daemon_installGroupResolver(dmbus_t* dmbus)
{
    datamodel_groupResolver resolver = dmbus ? accountResolver() : nullptr;
    if (!resolver) {
        return false;
    }
    datamodel_setGroupResolver(dmbus_datamodel(dmbus), resolver, nullptr);
    return true;
}
