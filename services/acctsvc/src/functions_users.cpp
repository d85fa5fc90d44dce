// Bus functions that add, change and remove users. Each stages its change
// and commits it in one step; every failure after something was staged
// rolls that back, so a refused call leaves the model as it was.
#include "functions.h"

#include <vector>

using namespace account;

extern "C" function_exec_state_t UserManagement_addUser(function_call_t* fcall, argument_value_list_t* args,
                                                        variant_t* retval)
try {
    UserArguments in;
    if (!fetchUserParameter(fcall, args, in)) {
        TRACE_ERROR("unable to fetch parameters");
        return finish(retval, false);
    }
    char* raw = nullptr;
    variant_toChar(&raw, in.name.get());
    Text name(raw);
    TRACE_INFO("adding %s %s", orEmpty(name.get()), orEmpty(name.get()));
    if (!name) {
        TRACE_ERROR("name argument should be a string");
        fcall_addError(fcall, dmbus_error, "name argument should be a string", "UserManagement.User");
        return finish(retval, false);
    }
    if (!validNewName(name.get())) {
        TRACE_ERROR("invalid user name: %s", name.get());
        fcall_addError(fcall, dmbus_error_invalid_name, nullptr, "name");
        return finish(retval, false);
    }
    object_t* users = childTemplate(fcall, "User");
    if (!users) {
        TRACE_ERROR("cannot find UserManagement.User object");
        fcall_addError(fcall, dmbus_error_not_found, nullptr, "UserManagement.User");
        return finish(retval, false);
    }
    object_t* user = object_createInstance(users, 0, name.get());
    if (!user) {
        TRACE_ERROR("unable to add user: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, nullptr);
        return finish(retval, false);
    }
    Staged change(users);
    if (fcall_userID(fcall) != 0)
        addDefaultAccess(user);
    if (!object_parameterSetCharValue(user, "UserName", name.get())) {
        TRACE_ERROR("unable to set user name: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "name");
        return finish(retval, false);
    }
    if (!object_parameterSetCharValue(user, "Password", in.password.get())) {
        TRACE_ERROR("unable to set user password: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "password");
        return finish(retval, false);
    }
    if (!usergroups_setUserGroups(user, in.groups.get())) {
        TRACE_ERROR("unable to set user groups: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "groups");
        return finish(retval, false);
    }
    if (!object_parameterSetBoolValue(user, "Enable", in.enable)) {
        TRACE_ERROR("unable to set user enable: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "enable");
        return finish(retval, false);
    }
    if (!change.commit()) {
        TRACE_ERROR("unable to add user: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, nullptr);
        return finish(retval, false);
    }
    return finish(retval, true);
} catch (...) {
    return finish(retval, false);
}

extern "C" function_exec_state_t UserManagement_changeUser(function_call_t* fcall, argument_value_list_t* args,
                                                           variant_t* retval)
try {
    UserArguments in;
    if (!fetchUserParameter(fcall, args, in)) {
        TRACE_ERROR("unable to fetch parameters");
        return finish(retval, false);
    }
    object_t* users = childTemplate(fcall, "User");
    if (!users) {
        TRACE_ERROR("cannot find UserManagement.User object");
        fcall_addError(fcall, dmbus_error_not_found, nullptr, "UserManagement.User");
        return finish(retval, false);
    }
    uint32_t caller = fcall_userID(fcall);
    object_t* user = common_fetchObjectByVariant(caller, users, in.name.get());
    if (!user) {
        TRACE_ERROR("unable to change user: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, nullptr);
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
    if (!object_parameterSetCharValue(user, "Password", in.password.get())) {
        TRACE_ERROR("unable to change user password: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "password");
        return finish(retval, false);
    }
    if (!usergroups_setUserGroups(user, in.groups.get())) {
        TRACE_ERROR("unable to change user groups: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "groups");
        return finish(retval, false);
    }
    if (!object_parameterSetBoolValue(user, "Enable", in.enable)) {
        TRACE_ERROR("unable to change user enable: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "enable");
        return finish(retval, false);
    }
    if (!change.commit()) {
        TRACE_ERROR("unable to change user: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, nullptr);
        return finish(retval, false);
    }
    return finish(retval, true);
} catch (...) {
    return finish(retval, false);
}

extern "C" function_exec_state_t UserManagement_changePassword(function_call_t* fcall, argument_value_list_t* args,
                                                               variant_t* retval)
try {
    HeapVariant nameArg;
    if (!fetchObjectByVariantParameter("name", fcall, args, nameArg, true))
        return finish(retval, false);
    Text password;
    if (!fetchPasswordParameter(fcall, args, password))
        return finish(retval, false);
    object_t* users = childTemplate(fcall, "User");
    if (!users) {
        TRACE_ERROR("cannot find UserManagement.User object");
        fcall_addError(fcall, dmbus_error_not_found, nullptr, "UserManagement.User");
        return finish(retval, false);
    }
    uint32_t caller = fcall_userID(fcall);
    object_t* user = common_fetchObjectByVariant(caller, users, nameArg.get());
    if (!user) {
        TRACE_ERROR("unable to change user: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, nullptr);
        return finish(retval, false);
    }
    uint32_t uid = paramUInt32(user, "UID");
    bool canWrite = object_parameterCanWrite(user, "Password", caller);
    if (caller != uid && !canWrite) {
        dmbus_error = dmbus_error_read_only;
        TRACE_ERROR("unable to change user: %s, canWrite = %d, caller id = %d, uid = %d", error_string(dmbus_error),
                    canWrite, caller, uid);
        fcall_addError(fcall, dmbus_error, nullptr, paramText(user, "UserName").c_str());
        return finish(retval, false);
    }
    Staged change(user);
    if (!object_parameterSetCharValue(user, "Password", password.get())) {
        TRACE_ERROR("unable to change user password: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "password");
        return finish(retval, false);
    }
    if (!change.commit()) {
        TRACE_ERROR("unable to change user: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, nullptr);
        return finish(retval, false);
    }
    return finish(retval, true);
} catch (...) {
    return finish(retval, false);
}

extern "C" function_exec_state_t UserManagement_removeUser(function_call_t* fcall, argument_value_list_t* args,
                                                           variant_t* retval)
try {
    HeapVariant nameArg;
    if (!fetchObjectByVariantParameter("name", fcall, args, nameArg, true)) {
        TRACE_ERROR("unable to fetch name parameter");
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
        TRACE_ERROR("unable to remove user: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "name");
        return finish(retval, false);
    }
    std::string userName = paramText(user, "UserName");
    if (!object_canWrite(user, caller)) {
        dmbus_error = dmbus_error_read_only;
        TRACE_ERROR("unable to remove user: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, userName.c_str());
        return finish(retval, false);
    }
    Staged change(users);
    if (!object_delete(user) || !change.commit()) {
        TRACE_ERROR("unable to remove user: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, userName.c_str());
        return finish(retval, false);
    }
    return finish(retval, true);
} catch (...) {
    return finish(retval, false);
}

extern "C" function_exec_state_t UserManagement_removeUsers(function_call_t* fcall, argument_value_list_t* args,
                                                            variant_t* retval)
try {
    HeapVariant nameArg;
    if (!fetchObjectByVariantParameter("name", fcall, args, nameArg, true)) {
        TRACE_ERROR("unable to fetch name parameter");
        return finish(retval, false);
    }
    object_t* users = childTemplate(fcall, "User");
    object_t* groups = childTemplate(fcall, "Group");
    if (!users) {
        TRACE_ERROR("cannot find UserManagement.User object");
        return finish(retval, false);
    }
    if (!groups) {
        TRACE_ERROR("cannot find UserManagement.Group object");
        return finish(retval, false);
    }
    uint32_t caller = fcall_userID(fcall);
    object_t* group = common_fetchObjectByVariant(caller, groups, nameArg.get());
    if (!group) {
        TRACE_ERROR("unable to remove users: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "name");
        return finish(retval, false);
    }
    std::string groupName = paramText(group, "GroupName");
    // Members first, deletions after: the walk never meets a deleted user.
    std::vector<object_t*> members;
    for (object_t* user = object_firstInstance(users); user; user = object_nextInstance(user)) {
        if (usergroups_userInGroup(caller, user, groupName.c_str()))
            members.push_back(user);
    }
    Staged change(users);
    for (object_t* user : members) {
        std::string userName = paramText(user, "UserName");
        if (!object_canWrite(user, caller)) {
            dmbus_error = dmbus_error_read_only;
            TRACE_ERROR("unable to to change user: %s", error_string(dmbus_error));
            fcall_addError(fcall, dmbus_error, nullptr, groupName.c_str());
            return finish(retval, false);
        }
        TRACE_INFO("removing user %s", userName.c_str());
        if (!object_delete(user)) {
            TRACE_ERROR("unable to remove user: %s", error_string(dmbus_error));
            fcall_addError(fcall, dmbus_error, nullptr, userName.c_str());
            return finish(retval, false);
        }
    }
    if (!change.commit()) {
        TRACE_ERROR("unable to remove user: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, groupName.c_str());
        return finish(retval, false);
    }
    return finish(retval, true);
} catch (...) {
    return finish(retval, false);
}
