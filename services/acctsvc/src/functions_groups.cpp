// Bus functions that add, change and remove groups and edit a user's group
// list. Same shape as the user functions: stage, commit once, roll back on
// every failure.
#include "functions.h"

using namespace account;

namespace {

enum class list_edit { add, remove };

// addUserToGroups and removeUserFromGroups.
function_exec_state_t editUserGroups(function_call_t* fcall, argument_value_list_t* args, variant_t* retval,
                                     list_edit op)
{
    variant_setBool(retval, false);
    HeapVariant nameArg;
    if (!fetchObjectByVariantParameter("name", fcall, args, nameArg, true)) {
        TRACE_ERROR("unable to fetch name parameter");
        return finish(retval, false);
    }
    StringList groups;
    if (!groups.ok() || !fetchGroupListParameter(fcall, args, groups.get())) {
        TRACE_ERROR("unable to fetch groups parameter");
        return finish(retval, false);
    }
    object_t* users = childTemplate(fcall, "User");
    if (!users) {
        TRACE_ERROR("cannot find UserManagement.User object");
        return finish(retval, false);
    }
    uint32_t caller = fcall_userID(fcall);
    object_t* user = common_fetchObjectByVariant(caller, users, nameArg.get());
    if (!user) {
        if (op == list_edit::add)
            TRACE_ERROR("unable to find user: %s", error_string(dmbus_error));
        else
            TRACE_ERROR("unable to remove user: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "name");
        return finish(retval, false);
    }
    std::string userName = paramText(user, "UserName");
    if (!object_canWrite(user, caller)) {
        dmbus_error = dmbus_error_read_only;
        TRACE_ERROR("unable to change user: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, userName.c_str());
        return finish(retval, false);
    }
    Staged change(user);
    if (op == list_edit::add ? !usergroups_addGroupsToUser(user, groups.get())
                             : !usergroups_delGroupsFromUser(user, groups.get())) {
        if (op == list_edit::add)
            TRACE_ERROR("unable to add user to groups");
        else
            TRACE_ERROR("unable to remove user from groups");
        fcall_addError(fcall, dmbus_error, nullptr, "groups");
        return finish(retval, false);
    }
    if (!change.commit()) {
        TRACE_ERROR("unable to add user %s to group(s): %s", paramText(user, "UserGroupParticipation").c_str(),
                    error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, nullptr);
        return finish(retval, false);
    }
    return finish(retval, true);
}

} // namespace

extern "C" function_exec_state_t UserManagement_addGroup(function_call_t* fcall, argument_value_list_t* args,
                                                         variant_t* retval)
try {
    HeapVariant nameArg;
    bool enable = true;
    if (!fetchGroupParameter(fcall, args, nameArg, &enable))
        return finish(retval, false);
    char* raw = nullptr;
    variant_toChar(&raw, nameArg.get());
    Text name(raw);
    if (!name) {
        TRACE_ERROR("name argument should be a string");
        fcall_addError(fcall, dmbus_error, "name argument should be a string", "UserManagement.Group");
        return finish(retval, false);
    }
    if (!validNewName(name.get())) {
        TRACE_ERROR("invalid group name: %s", name.get());
        fcall_addError(fcall, dmbus_error_invalid_name, nullptr, "name");
        return finish(retval, false);
    }
    object_t* groups = childTemplate(fcall, "Group");
    if (!groups) {
        TRACE_ERROR("cannot find UserManagement.Group object");
        return finish(retval, false);
    }
    object_t* group = object_createInstance(groups, 0, name.get());
    if (!group) {
        TRACE_ERROR("unable to add group: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, nullptr);
        return finish(retval, false);
    }
    Staged change(groups);
    if (fcall_userID(fcall) != 0)
        addDefaultAccess(group);
    if (!object_parameterSetCharValue(group, "GroupName", name.get())) {
        TRACE_ERROR("unable to set group name: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "name");
        return finish(retval, false);
    }
    if (!object_parameterSetBoolValue(group, "Enable", enable)) {
        TRACE_ERROR("unable to set group enable: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "enable");
        return finish(retval, false);
    }
    if (!change.commit()) {
        TRACE_ERROR("unable to add group: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, nullptr);
        return finish(retval, false);
    }
    return finish(retval, true);
} catch (...) {
    return finish(retval, false);
}

extern "C" function_exec_state_t UserManagement_changeGroup(function_call_t* fcall, argument_value_list_t* args,
                                                            variant_t* retval)
try {
    HeapVariant nameArg;
    bool enable = true;
    if (!fetchGroupParameter(fcall, args, nameArg, &enable)) {
        TRACE_ERROR("unable to fetch parameters");
        return finish(retval, false);
    }
    object_t* groups = childTemplate(fcall, "Group");
    if (!groups) {
        TRACE_ERROR("cannot find UserManagement.Group object");
        fcall_addError(fcall, dmbus_error_not_found, nullptr, "UserManagement.Group");
        return finish(retval, false);
    }
    uint32_t caller = fcall_userID(fcall);
    object_t* group = common_fetchObjectByVariant(caller, groups, nameArg.get());
    if (!group) {
        TRACE_ERROR("unable to change group: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, nullptr);
        return finish(retval, false);
    }
    std::string groupName = paramText(group, "GroupName");
    if (!object_canWrite(group, caller)) {
        dmbus_error = dmbus_error_read_only;
        TRACE_ERROR("unable to change group: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, groupName.c_str());
        return finish(retval, false);
    }
    Staged change(group);
    if (!object_parameterSetBoolValue(group, "Enable", enable)) {
        TRACE_ERROR("unable to change group enable: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "enable");
        return finish(retval, false);
    }
    if (!change.commit()) {
        TRACE_ERROR("unable to change group: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, nullptr);
        return finish(retval, false);
    }
    return finish(retval, true);
} catch (...) {
    return finish(retval, false);
}

extern "C" function_exec_state_t UserManagement_removeGroup(function_call_t* fcall, argument_value_list_t* args,
                                                            variant_t* retval)
try {
    HeapVariant nameArg;
    if (!fetchObjectByVariantParameter("name", fcall, args, nameArg, true)) {
        TRACE_ERROR("unable to fetch name parameter");
        return finish(retval, false);
    }
    object_t* groups = childTemplate(fcall, "Group");
    if (!groups) {
        TRACE_ERROR("cannot find UserManagement.Group object");
        return finish(retval, false);
    }
    uint32_t caller = fcall_userID(fcall);
    object_t* group = common_fetchObjectByVariant(caller, groups, nameArg.get());
    if (!group) {
        TRACE_ERROR("unable to remove group: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "name");
        return finish(retval, false);
    }
    std::string groupName = paramText(group, "GroupName");
    if (!object_canWrite(group, caller)) {
        dmbus_error = dmbus_error_read_only;
        TRACE_ERROR("unable to change group: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, groupName.c_str());
        return finish(retval, false);
    }
    Staged change(groups);
    if (!object_delete(group) || !change.commit()) {
        TRACE_ERROR("unable to remove group: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, groupName.c_str());
        return finish(retval, false);
    }
    return finish(retval, true);
} catch (...) {
    return finish(retval, false);
}

extern "C" function_exec_state_t UserManagement_addUserToGroups(function_call_t* fcall, argument_value_list_t* args,
                                                                variant_t* retval)
try {
    return editUserGroups(fcall, args, retval, list_edit::add);
} catch (...) {
    return finish(retval, false);
}

extern "C" function_exec_state_t UserManagement_removeUserFromGroups(function_call_t* fcall,
                                                                     argument_value_list_t* args, variant_t* retval)
try {
    return editUserGroups(fcall, args, retval, list_edit::remove);
} catch (...) {
    return finish(retval, false);
}
