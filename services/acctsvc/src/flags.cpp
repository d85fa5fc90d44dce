// The access flags: booleans without a value of their own, each standing
// for membership of one group.
#include "acctsvc.h"

#include <cstring>

const char* getParameterGroup(parameter_t* param)
{
    const char* name = param ? parameter_name(param) : nullptr;
    const char* group = nullptr;
    if (!name)
        return nullptr;
    if (std::strcmp(name, "AllowFTPAccess") == 0)
        group = "ftp";
    else if (std::strcmp(name, "AllowHTTPAccess") == 0)
        group = "http";
    else if (std::strcmp(name, "RemoteAccessCapable") == 0)
        group = "remoteadmin";
    return group && usergroups_getGroup(0, acctsvc.groups, group) ? group : nullptr;
}

extern "C" bool readByGettingGroup(parameter_t* param, variant_t* value)
{
    const char* group = getParameterGroup(param);
    object_t* user = parameter_owner(param);
    return variant_setBool(value, group && object_isInstance(user) && usergroups_userInGroup(0, user, group));
}

// Runs after the outer change was applied, so committing the user here
// touches nothing that change staged. A flag set while its user is being
// created has no effect.
extern "C" void writeBySettingGroup(parameter_t* param, const variant_t* oldValue)
{
    const char* group = getParameterGroup(param);
    object_t* user = parameter_owner(param);
    if (!group || !object_isInstance(user) || object_state(user) == object_state_created)
        return;
    const variant_t* value = parameter_getValue(param);
    if (value && variant_bool(value)) {
        if (!usergroups_addGroupToUser(user, group)) {
            TRACE_ERROR("unable to add user to group %s", group);
            return;
        }
    } else if (!usergroups_delGroupFromUser(user, group)) {
        TRACE_ERROR("unable to remove user from group %s", group);
        return;
    }
    if (!object_commit(user)) {
        TRACE_ERROR("unable to update user: %s", error_string(dmbus_error));
        object_rollback(user);
    }
}
