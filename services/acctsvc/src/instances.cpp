// Handlers the definition binds: ids of new users and groups, the sweep
// after a group is deleted, and the entry counts.
#include "acctsvc.h"
#include "util.h"

using namespace account;

namespace {

// An id of 0 becomes the instance's index.
bool takeIndexAsId(object_t* inst, const char* param)
{
    if (paramUInt32(inst, param) == 0)
        object_parameterSetCharValue(inst, param, object_name(inst, path_attr_index_notation));
    return true;
}

// No save per user while a deleted group leaves every list: the closing
// commit restarts the timer once.
struct NoRewrite {
    NoRewrite() { acctsvc.doNotRewrite = true; }
    ~NoRewrite() { acctsvc.doNotRewrite = false; }
};

bool setCount(object_t* tmpl, variant_t* value)
{
    return variant_setUInt32(value, object_instanceCount(tmpl));
}

} // namespace

extern "C" bool userAdded(object_t* tmpl, object_t* inst)
{
    return takeIndexAsId(inst, "UID");
}

extern "C" bool groupAdded(object_t* tmpl, object_t* inst)
{
    return takeIndexAsId(inst, "GID");
}

extern "C" bool groupDeleted(object_t* tmpl, object_t* inst)
try {
    const variant_t* value = object_parameterValue(inst, "GroupName");
    const char* name = value ? variant_da_char(value) : nullptr;
    if (!name) {
        TRACE_ERROR("error fetching parameter: %s", error_string(dmbus_error));
        return false;
    }
    object_t* users = acctsvc.users;
    if (!users)
        return true;
    {
        NoRewrite quiet;
        for (object_t* user = object_firstInstance(users); user; user = object_nextInstance(user))
            usergroups_delGroupFromUser(user, name);
    }
    if (!object_commit(users)) {
        TRACE_ERROR("unable to update user: %s", error_string(dmbus_error));
        object_rollback(users);
    }
    return true;
} catch (...) {
    return false;
}

extern "C" bool getUserNumberOfEntries(parameter_t* param, variant_t* value)
{
    if (!acctsvc.users) {
        TRACE_ERROR("users object not found");
        return false;
    }
    return setCount(acctsvc.users, value);
}

extern "C" bool getGroupNumberOfEntries(parameter_t* param, variant_t* value)
{
    if (!acctsvc.groups) {
        TRACE_ERROR("groups object not found");
        return false;
    }
    return setCount(acctsvc.groups, value);
}
