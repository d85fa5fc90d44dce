// Bus functions that add, change and remove users. Each stages its change
// and commits it in one step; every failure after something was staged
// rolls that back, so a refused call leaves the model as it was.
#include "functions.h"

#include <vector>

using namespace account;

namespace {

// removedUser names the "name" argument when the user is missing. changedUser gives an item
// without info. Both no-right items name the user found.
const Target changedUser = {"unable to change user: %s", "", "unable to change user: %s", "UserName"};
const Target removedUser = {"unable to remove user: %s", "name", "unable to remove user: %s", "UserName"};

// The user template, or NULL after the trace (and item, when info is given).
object_t* userTemplate(function_call_t* fcall, const char* info)
{
    object_t* users = childTemplate(fcall, "User");
    if (!users) {
        TRACE_ERROR("cannot find UserManagement.User object");
        if (info)
            fcall_addError(fcall, dmbus_error_not_found, nullptr, info);
    }
    return users;
}

} // namespace

// The name must be a string and a valid new name. The instance is then created under the template
// with that name as its key, and UserName, Password, groups and Enable are set in that order
// before one commit.
extern "C" function_exec_state_t UserManagement_addUser(function_call_t* fcall, argument_value_list_t* args,
                                                        variant_t* retval)
try {
    UserArguments in;
    if (!fetchUserParameter(fcall, args, in)) {
        TRACE_ERROR("unable to fetch parameters");
        return finish(retval, false);
    }
    char* raw = nullptr;
    // variant_toChar gives NULL for a value it cannot turn into text. That case is refused just
    // below as not a string.
    variant_toChar(&raw, in.name.get());
    Text name(raw);
    TRACE_INFO("adding %s %s", orEmpty(name.get()), orEmpty(name.get()));
    if (!name) {
        TRACE_ERROR("name argument should be a string");
        fcall_addError(fcall, dmbus_error, "name argument should be a string", "UserManagement.User");
        return finish(retval, false);
    }
    if (!validNewName(name.get())) {
        dmbus_error = dmbus_error_invalid_name;
        return fail(fcall, retval, "invalid user name: %s", "name");
    }
    object_t* users = userTemplate(fcall, "UserManagement.User");
    if (!users)
        return finish(retval, false);
    object_t* user = object_createInstance(users, 0, name.get());
    if (!user)
        return fail(fcall, retval, "unable to add user: %s", "");
    // Staged is taken on the template only after the instance exists. Every later failure rolls
    // the template back, the new user included.
    Staged change(users);
    // Callers other than uid 0 get the default entries. A user made by uid 0 gets none from here.
    if (fcall_userID(fcall) != 0)
        addDefaultAccess(user);
    if (!object_parameterSetCharValue(user, "UserName", name.get()))
        return fail(fcall, retval, "unable to set user name: %s", "name");
    if (!object_parameterSetCharValue(user, "Password", in.password.get()))
        return fail(fcall, retval, "unable to set user password: %s", "password");
    // The user's group list is set as a whole from the resolved names.
    if (!usergroups_setUserGroups(user, in.groups.get()))
        return fail(fcall, retval, "unable to set user groups: %s", "groups");
    if (!object_parameterSetBoolValue(user, "Enable", in.enable))
        return fail(fcall, retval, "unable to set user enable: %s", "enable");
    if (!change.commit())
        return fail(fcall, retval, "unable to add user: %s", "");
    return finish(retval, true);
} catch (...) {
    return finish(retval, false);
}

// All four arguments are required. Password, groups and Enable are replaced as a whole, and the
// name only selects the user, which writableInstance requires the caller may write.
extern "C" function_exec_state_t UserManagement_changeUser(function_call_t* fcall, argument_value_list_t* args,
                                                           variant_t* retval)
try {
    UserArguments in;
    if (!fetchUserParameter(fcall, args, in)) {
        TRACE_ERROR("unable to fetch parameters");
        return finish(retval, false);
    }
    object_t* users = userTemplate(fcall, "UserManagement.User");
    std::string userName;
    object_t* user = users ? writableInstance(fcall, users, in.name.get(), changedUser, userName) : nullptr;
    if (!user)
        return finish(retval, false);
    // Staged on the user, so a failed set or commit rolls back every value set before it.
    Staged change(user);
    if (!object_parameterSetCharValue(user, "Password", in.password.get()))
        return fail(fcall, retval, "unable to change user password: %s", "password");
    if (!usergroups_setUserGroups(user, in.groups.get()))
        return fail(fcall, retval, "unable to change user groups: %s", "groups");
    if (!object_parameterSetBoolValue(user, "Enable", in.enable))
        return fail(fcall, retval, "unable to change user enable: %s", "enable");
    if (!change.commit())
        return fail(fcall, retval, "unable to change user: %s", "");
    return finish(retval, true);
} catch (...) {
    return finish(retval, false);
}

// A user may always change its own password; anybody else needs the write
// right on the user's Password.
extern "C" function_exec_state_t UserManagement_changePassword(function_call_t* fcall, argument_value_list_t* args,
                                                               variant_t* retval)
try {
    HeapVariant nameArg;
    Text password;
    if (!fetchObjectByVariantParameter("name", fcall, args, nameArg, true) ||
        !fetchPasswordParameter(fcall, args, password))
        return finish(retval, false);
    object_t* users = userTemplate(fcall, "UserManagement.User");
    if (!users)
        return finish(retval, false);
    uint32_t caller = fcall_userID(fcall);
    // The user is found with the caller's read rights, so an entry the caller cannot read fails
    // here as not found, even for the user itself.
    object_t* user = common_fetchObjectByVariant(caller, users, nameArg.get());
    if (!user)
        return fail(fcall, retval, "unable to change user: %s", "");
    // The caller is compared with the user's UID parameter.
    uint32_t uid = paramUInt32(user, "UID");
    bool canWrite = object_parameterCanWrite(user, "Password", caller);
    // For example, caller 1000 changing the user whose UID is 1000 passes even when canWrite is
    // false. Caller 1001 needs the write right on that user's Password.
    if (caller != uid && !canWrite) {
        dmbus_error = dmbus_error_read_only;
        TRACE_ERROR("unable to change user: %s, canWrite = %d, caller id = %d, uid = %d", error_string(dmbus_error),
                    canWrite, caller, uid);
        fcall_addError(fcall, dmbus_error, nullptr, paramText(user, "UserName").c_str());
        return finish(retval, false);
    }
    // Only Password is staged; a failed set or commit rolls the user back.
    Staged change(user);
    if (!object_parameterSetCharValue(user, "Password", password.get()))
        return fail(fcall, retval, "unable to change user password: %s", "password");
    if (!change.commit())
        return fail(fcall, retval, "unable to change user: %s", "");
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
    object_t* users = userTemplate(fcall, nullptr);
    std::string userName;
    object_t* user = users ? writableInstance(fcall, users, nameArg.get(), removedUser, userName) : nullptr;
    if (!user)
        return finish(retval, false);
    // The deletion is staged on the template and committed there in one step.
    Staged change(users);
    if (!object_delete(user) || !change.commit())
        return fail(fcall, retval, "unable to remove user: %s", userName.c_str());
    return finish(retval, true);
} catch (...) {
    return finish(retval, false);
}

// Every member of a group, or nobody: one commit of the user template.
extern "C" function_exec_state_t UserManagement_removeUsers(function_call_t* fcall, argument_value_list_t* args,
                                                            variant_t* retval)
try {
    HeapVariant nameArg;
    if (!fetchObjectByVariantParameter("name", fcall, args, nameArg, true)) {
        TRACE_ERROR("unable to fetch name parameter");
        return finish(retval, false);
    }
    object_t* users = userTemplate(fcall, nullptr);
    if (!users)
        return finish(retval, false);
    object_t* groups = childTemplate(fcall, "Group");
    if (!groups) {
        TRACE_ERROR("cannot find UserManagement.Group object");
        return finish(retval, false);
    }
    uint32_t caller = fcall_userID(fcall);
    // The group is found with the caller's read rights. The group itself is left in place; only
    // its members are removed.
    object_t* group = common_fetchObjectByVariant(caller, groups, nameArg.get());
    if (!group)
        return fail(fcall, retval, "unable to remove users: %s", "name");
    std::string groupName = paramText(group, "GroupName");
    // Members first, deletions after: the walk never meets a deleted user.
    std::vector<object_t*> members;
    for (object_t* user = object_firstInstance(users); user; user = object_nextInstance(user)) {
        // Membership is tested by the group's name for the caller's uid.
        if (usergroups_userInGroup(caller, user, groupName.c_str()))
            members.push_back(user);
    }
    Staged change(users);
    // The first member the caller may not write aborts the call, and the rollback undoes the
    // deletions made so far. For example, with members A and B, A deleted and B not writable, A is
    // restored.
    for (object_t* user : members) {
        std::string userName = paramText(user, "UserName");
        if (!object_canWrite(user, caller)) {
            dmbus_error = dmbus_error_read_only;
            return fail(fcall, retval, "unable to to change user: %s", groupName.c_str());
        }
        TRACE_INFO("removing user %s", userName.c_str());
        if (!object_delete(user))
            return fail(fcall, retval, "unable to remove user: %s", userName.c_str());
    }
    // All the deletions take effect together with this single commit of the template.
    if (!change.commit())
        return fail(fcall, retval, "unable to remove user: %s", groupName.c_str());
    return finish(retval, true);
} catch (...) {
    return finish(retval, false);
}
