// Bus functions that add, change and remove groups and edit a user's group
// list. Same shape as the user functions: stage, commit once, roll back on
// every failure.
#include "functions.h"

using namespace account;

namespace {

// These are the reports writableInstance makes for each group function. A missing group in
// changeGroup gives an item without info; the other three name the "name" argument. Every no-right
// item names the instance that was found.
const Target changedGroup = {"unable to change group: %s", "", "unable to change group: %s", "GroupName"};
const Target removedGroup = {"unable to remove group: %s", "name", "unable to change group: %s", "GroupName"};
const Target addedToGroups = {"unable to find user: %s", "name", "unable to change user: %s", "UserName"};
const Target removedFromGroups = {"unable to remove user: %s", "name", "unable to change user: %s", "UserName"};

// With info NULL, a missing template gives only the trace and no error item.
object_t* groupTemplate(function_call_t* fcall, const char* info)
{
    object_t* groups = childTemplate(fcall, "Group");
    if (!groups) {
        TRACE_ERROR("cannot find UserManagement.Group object");
        if (info)
            fcall_addError(fcall, dmbus_error_not_found, nullptr, info);
    }
    return groups;
}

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
    // groups must report ok() before it is filled. Otherwise the call fails without an error item
    // of its own.
    if (!groups.ok() || !fetchGroupListParameter(fcall, args, groups.get())) {
        TRACE_ERROR("unable to fetch groups parameter");
        return finish(retval, false);
    }
    object_t* users = childTemplate(fcall, "User");
    if (!users) {
        TRACE_ERROR("cannot find UserManagement.User object");
        return finish(retval, false);
    }
    std::string userName;
    // The Target is chosen by op, so the add and remove paths differ only in their messages.
    object_t* user = writableInstance(fcall, users, nameArg.get(),
                                      op == list_edit::add ? addedToGroups : removedFromGroups, userName);
    if (!user)
        return finish(retval, false);
    // From here on, every return before a successful commit rolls the user back. This includes the
    // fail returns below, since the destructor runs after them.
    Staged change(user);
    if (op == list_edit::add && !usergroups_addGroupsToUser(user, groups.get()))
        return fail(fcall, retval, "unable to add user to groups", "groups");
    if (op == list_edit::remove && !usergroups_delGroupsFromUser(user, groups.get()))
        return fail(fcall, retval, "unable to remove user from groups", "groups");
    // The trace shows the user's group participation as staged. The item carries the current code
    // without info.
    if (!change.commit()) {
        TRACE_ERROR("unable to add user %s to group(s): %s", paramText(user, "UserGroupParticipation").c_str(),
                    error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, nullptr);
        return finish(retval, false);
    }
    return finish(retval, true);
}

} // namespace

// The name must be a string and a valid new name before the template is even looked up. The
// instance is created with that name as its key.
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
        dmbus_error = dmbus_error_invalid_name;
        return fail(fcall, retval, "invalid group name: %s", "name");
    }
    object_t* groups = groupTemplate(fcall, nullptr);
    if (!groups)
        return finish(retval, false);
    object_t* group = object_createInstance(groups, 0, name.get());
    if (!group)
        return fail(fcall, retval, "unable to add group: %s", "");
    // Staged is taken on the template only once the instance exists. Every later failed step then
    // rolls the template back, while a failed create has nothing staged to undo.
    Staged change(groups);
    // Only callers other than uid 0 add default access entries; a uid 0 caller adds none.
    if (fcall_userID(fcall) != 0)
        addDefaultAccess(group);
    if (!object_parameterSetCharValue(group, "GroupName", name.get()))
        return fail(fcall, retval, "unable to set group name: %s", "name");
    if (!object_parameterSetBoolValue(group, "Enable", enable))
        return fail(fcall, retval, "unable to set group enable: %s", "enable");
    if (!change.commit())
        return fail(fcall, retval, "unable to add group: %s", "");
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
    // Unlike addGroup and removeGroup, a missing template here also gets an error item.
    object_t* groups = groupTemplate(fcall, "UserManagement.Group");
    std::string groupName;
    object_t* group = groups ? writableInstance(fcall, groups, nameArg.get(), changedGroup, groupName) : nullptr;
    if (!group)
        return finish(retval, false);
    // Only Enable is changed; the group's name is used to find it and stays as it is.
    Staged change(group);
    if (!object_parameterSetBoolValue(group, "Enable", enable))
        return fail(fcall, retval, "unable to change group enable: %s", "enable");
    if (!change.commit())
        return fail(fcall, retval, "unable to change group: %s", "");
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
    object_t* groups = groupTemplate(fcall, nullptr);
    std::string groupName;
    object_t* group = groups ? writableInstance(fcall, groups, nameArg.get(), removedGroup, groupName) : nullptr;
    if (!group)
        return finish(retval, false);
    // The deletion is staged on the template, not on the group, and is committed there.
    Staged change(groups);
    // A failed delete and a failed commit are reported alike, with the group's name as the item
    // info.
    if (!object_delete(group) || !change.commit())
        return fail(fcall, retval, "unable to remove group: %s", groupName.c_str());
    return finish(retval, true);
} catch (...) {
    return finish(retval, false);
}

extern "C" function_exec_state_t UserManagement_addUserToGroups(function_call_t* fcall, argument_value_list_t* args,
                                                                variant_t* retval)
try {
    // The try/catch wrappers keep any exception from crossing the extern "C" boundary; it becomes
    // a false result.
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
