// Plug-ins named by definitions: dlopen, dlsym, entry points, unloading.
#include "odl_plugin.h"
#include "model.h"
#include "odl_ast.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

// One entry for each distinct handle a model has registered. The cleanup entry point is looked up
// when the entry is made, and started turns true only after initialize succeeded, so unloading
// calls cleanup only for plug-ins that started.
struct Plugin {
    void* handle = nullptr;
    std::string path;
    dmbus_plugin_cleanup_fn cleanup = nullptr;
    bool started = false;
};

// The per-model state. context, argc and argv go to every initialize call. error holds the text
// datamodel_definitionError returns, limits holds what datamodel_setLoadLimit set, and loading
// counts the LoadDepth guards alive for the model.
struct ModelState {
    struct _dmbus_t* context = nullptr;
    int argc = 0;
    char** argv = nullptr;
    std::vector<Plugin> plugins;
    bool hasError = false;
    std::string error;
    odl::LoadLimits limits;
    bool hasSaveError = false;
    std::string saveError;
    int loading = 0;
};

// Models are few; the state lives beside them so the core stays unaware.
std::map<const datamodel_t*, ModelState>& states()
{
    // Keyed by model address. An entry lives until datamodel_unloadPlugins erases it.
    static std::map<const datamodel_t*, ModelState> all;
    return all;
}

// The model's state, made on first use; the model then unloads its
// plug-ins first thing when it is destroyed.
ModelState& stateOf(datamodel_t* dm)
{
    ModelState& st = states()[dm];
    // Set on every call, so any model that gets state also gets its plug-ins unloaded through
    // beforeDestroy.
    dm->beforeDestroy = &datamodel_unloadPlugins;
    return st;
}

// Where the framework library itself lives: plug-ins are installed beside it.
std::string frameworkDir()
{
    Dl_info info{};
    // dladdr on a function of this library yields the path of the object that holds it. When that
    // fails, the result is empty and openPlugin skips the library directory.
    if (!dladdr(reinterpret_cast<void*>(&datamodel_loadDefinition), &info) || !info.dli_fname)
        return {};
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace

void* odl::openPlugin(datamodel_t* dm, const std::string& name, const std::string& defDir, bool& isNew,
                      std::string& err)
{
    std::string path = name;
    // A relative name tries the definition's directory first. The library directory is tried only
    // for a bare name without a slash. Otherwise path stays the name and dlopen searches. Example:
    // "x.so" with defDir "/etc/d" becomes "/etc/d/x.so" when that file exists.
    if (name.empty() || name[0] != '/') {
        std::string beside = defDir + "/" + name;
        std::string libDir = frameworkDir();
        if (access(beside.c_str(), F_OK) == 0)
            path = beside;
        else if (!libDir.empty() && name.find('/') == std::string::npos &&
                 access((libDir + "/" + name).c_str(), F_OK) == 0)
            path = libDir + "/" + name;
    }
    // RTLD_NOW makes unresolved symbols fail here rather than at first call. RTLD_LOCAL keeps
    // exports out of the global scope, so lookups go through findSymbol.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        err = "cannot load plug-in " + name + ": " + (why ? why : "unknown error");
        return nullptr;
    }
    // dlopen returns the same handle for an object already loaded and counts one more reference. A
    // match in this model's list drops that extra reference and reports isNew false, so the caller
    // does not start it again.
    isNew = true;
    auto it = states().find(dm);
    if (it != states().end()) {
        for (const Plugin& p : it->second.plugins) {
            if (p.handle == handle) {
                dlclose(handle); // one reference per model is enough
                isNew = false;
            }
        }
    }
    err.clear();
    return handle;
}

void* odl::findSymbol(datamodel_t* dm, void* handle, const std::string& name)
{
    if (handle)
        return dlsym(handle, name.c_str());
    auto it = states().find(dm);
    if (it == states().end())
        return nullptr;
    // Walks in reverse, so a name exported by several plug-ins resolves to the one registered
    // last.
    for (auto p = it->second.plugins.rbegin(); p != it->second.plugins.rend(); ++p) {
        if (void* sym = dlsym(p->handle, name.c_str()))
            return sym;
    }
    return nullptr;
}

bool odl::startPlugin(datamodel_t* dm, void* handle, const std::string& path, std::string& err)
{
    auto init = reinterpret_cast<dmbus_plugin_initialize_fn>(dlsym(handle, "dmbus_plugin_initialize"));
    Plugin p;
    p.handle = handle;
    p.path = path;
    p.cleanup = reinterpret_cast<dmbus_plugin_cleanup_fn>(dlsym(handle, "dmbus_plugin_cleanup"));
    ModelState& st = stateOf(dm);
    // Registered before initialize runs and even when it is missing, so the handle is closed only
    // at unload.
    st.plugins.push_back(p);
    if (!init) {
        err = "plug-in " + path + " has no dmbus_plugin_initialize";
        return false;
    }
    // The plug-in may load definitions itself from here: look the entry up
    // again afterwards instead of keeping a reference into the list.
    st.hasError = false;
    // hasError was cleared just before this call, so an error found afterwards was set during this
    // initialize.
    bool ok = init(st.context, st.argc, st.argv);
    if (!ok) {
        // A load of its own that failed is most often why: its file and
        // reason, rather than only ours.
        auto again = states().find(dm);
        err = "dmbus_plugin_initialize of " + path + " failed";
        if (again != states().end() && again->second.hasError)
            err += ": " + again->second.error;
        return false;
    }
    // Looked up again because initialize may have added entries, which can move the vector's
    // elements.
    for (Plugin& q : states()[dm].plugins) {
        if (q.handle == handle)
            q.started = true;
    }
    return true;
}

void odl::dropPlugin(void* handle)
{
    if (handle)
        dlclose(handle);
}

void odl::setLastError(datamodel_t* dm, const std::string* text)
{
    // Exceptions from making the state or copying the text are swallowed, so none escape to the
    // caller.
    try {
        ModelState& st = stateOf(dm);
        st.hasError = text != nullptr;
        st.error = text ? *text : std::string();
    } catch (...) {
    }
}

odl::LoadDepth::LoadDepth(datamodel_t* dm) : dm_(dm), outer_(true)
{
    try {
        // outer_ is true when no other load of this model was under way. It also stays true if
        // making the state throws.
        outer_ = stateOf(dm).loading++ == 0;
    } catch (...) {
    }
}

odl::LoadDepth::~LoadDepth()
{
    // find rather than stateOf, so ending a load never creates state. The check keeps the count
    // from going below zero.
    auto it = states().find(dm_);
    if (it != states().end() && it->second.loading > 0)
        it->second.loading--;
}

void odl::setSaveError(datamodel_t* dm, const std::string* text)
{
    try {
        ModelState& st = stateOf(dm);
        st.hasSaveError = text != nullptr;
        st.saveError = text ? *text : std::string();
    } catch (...) {
    }
}

extern "C" const char* datamodel_saveError(const datamodel_t* dm)
{
    auto it = states().find(dm);
    if (it == states().end() || !it->second.hasSaveError)
        return nullptr;
    // The pointer stays valid until the next setSaveError for this model or until its state is
    // erased.
    return it->second.saveError.c_str();
}

namespace {

// What the program set, the defaults elsewhere.
odl::LoadLimits programLimits(const datamodel_t* dm)
{
    auto it = states().find(dm);
    // A copy, so the caller can apply the environment without touching the stored limits.
    return it == states().end() ? odl::LoadLimits() : it->second.limits;
}

} // namespace

bool odl::loadLimits(const datamodel_t* dm, LoadLimits& out, std::string& why)
{
    out = programLimits(dm);
    // Starts from the program's values, then applies fromEnvironment for files and then entries.
    // The first failure returns false with why set.
    return fromEnvironment(Limit::files, out, why) && fromEnvironment(Limit::entries, out, why);
}

extern "C" bool datamodel_setLoadLimit(datamodel_t* dm, uint32_t limit, size_t value)
{
    // A value of 0 is refused, which lets datamodel_loadLimit use 0 as its failure result.
    if (!dm || value == 0 || (limit != DATAMODEL_LIMIT_FILES && limit != DATAMODEL_LIMIT_ENTRIES)) {
        dmbus_error = dmbus_error_invalid_parameter;
        return false;
    }
    return guarded(false, [&] {
        odl::LoadLimits& l = stateOf(dm).limits;
        if (limit == DATAMODEL_LIMIT_FILES) {
            l.files = value;
            // The set flag records that the program chose this value.
            l.filesSet = true;
        } else {
            l.entries = value;
            l.entriesSet = true;
        }
        return true;
    });
}

extern "C" size_t datamodel_loadLimit(const datamodel_t* dm, uint32_t limit)
{
    if (!dm || (limit != DATAMODEL_LIMIT_FILES && limit != DATAMODEL_LIMIT_ENTRIES))
        return 0;
    const bool files = limit == DATAMODEL_LIMIT_FILES;
    // A bad setting of one limit leaves the other as it is.
    return guarded<size_t>(0, [&]() -> size_t {
        odl::LoadLimits l = programLimits(dm);
        std::string why;
        // A malformed environment setting for the limit asked about yields 0.
        if (!odl::fromEnvironment(files ? odl::Limit::files : odl::Limit::entries, l, why))
            return 0;
        return files ? l.files : l.entries;
    });
}

extern "C" const char* datamodel_definitionError(const datamodel_t* dm)
{
    auto it = states().find(dm);
    if (it == states().end() || !it->second.hasError)
        return nullptr;
    return it->second.error.c_str();
}

extern "C" void datamodel_setPluginArguments(datamodel_t* dm, struct _dmbus_t* context, int argc, char** argv)
{
    if (!dm) {
        dmbus_error = dmbus_error_invalid_parameter;
        return;
    }
    guarded(false, [&] {
        ModelState& st = stateOf(dm);
        st.context = context;
        st.argc = argc;
        // Only the pointers are kept, so argv must outlive every later initialize call.
        st.argv = argv;
        return true;
    });
}

extern "C" void datamodel_unloadPlugins(datamodel_t* dm)
{
    auto it = states().find(dm);
    if (it == states().end())
        return;
    // A cleanup may still use the model; entries are taken out one by one so
    // that nothing it does can make us run a cleanup twice.
    while (true) {
        it = states().find(dm);
        if (it == states().end() || it->second.plugins.empty())
            break;
        // Copied before removal, so cleanup works from a copy while the list may change under it.
        Plugin p = it->second.plugins.back();
        it->second.plugins.pop_back();
        if (p.started && p.cleanup)
            p.cleanup();
        // Closed whether or not it started: every registered entry holds one reference.
        dlclose(p.handle);
    }
    // Also removes any state a cleanup created anew through stateOf.
    states().erase(dm);
}
