#include <dmbus_daemon/daemon_bus.h>

#include <dlfcn.h>

#include <string>

namespace {

// The account library is installed beside the framework library; the
// loader's own search comes second.
void* openAccountLibrary()
{
    Dl_info info{};
    void* framework = dlsym(RTLD_DEFAULT, "datamodel_setGroupResolver");
    if (framework && dladdr(framework, &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            path = path.substr(0, slash + 1) + DAEMON_ACCOUNT_LIBRARY;
            if (void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
                return lib;
            }
        }
    }
    return dlopen(DAEMON_ACCOUNT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
}

// Resolved once per process; the library stays loaded for the process's
// lifetime, since data models keep the resolver's address.
datamodel_groupResolver accountResolver()
{
    static bool tried = false;
    static datamodel_groupResolver resolver = nullptr;
    if (!tried) {
        tried = true;
        if (void* lib = openAccountLibrary()) {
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
