// Plug-ins named by definitions, and the per-model state of loads.
#ifndef DMBUS_DM_ODL_PLUGIN_H
#define DMBUS_DM_ODL_PLUGIN_H

#include "odl_limits.h"

#include <dmbus/dm/odl.h>

#include <string>

namespace odl {

// Opens the plug-in: an absolute name as given, else the file next to the
// definition when it exists, else dlopen's own search. Returns the handle
// (already open for this model or new); "" in err on success.
void* openPlugin(datamodel_t* dm, const std::string& name, const std::string& defDir, bool& isNew, std::string& err);
// A name exported by the handle; with no handle, by the model's plug-ins, latest first.
void* findSymbol(datamodel_t* dm, void* handle, const std::string& name);
// Registers a new handle and calls its initialize. False when it refuses
// or lacks the entry point (the handle stays registered, not started, so
// that handlers it bound never dangle).
bool startPlugin(datamodel_t* dm, void* handle, const std::string& path, std::string& err);
// A handle that never got as far as startPlugin.
void dropPlugin(void* handle);

void setLastError(datamodel_t* dm, const std::string* text);
void setSaveError(datamodel_t* dm, const std::string* text);

// Loads under way in a model: plug-ins load from inside a load.
class LoadDepth {
public:
    explicit LoadDepth(datamodel_t* dm);
    ~LoadDepth();
    bool outermost() const { return outer_; }

private:
    datamodel_t* dm_;
    bool outer_;
};

// The model's limits: what datamodel_setLoadLimit set, else the
// environment's settings, else the defaults. False, with the reason, when
// a setting in the environment holds no whole number from 1 up.
bool loadLimits(const datamodel_t* dm, LoadLimits& out, std::string& why);

} // namespace odl

#endif
