// Listings of users and groups: each caller sees the instances it may read,
// and of them only the values it may read. Hashes and salts are never listed.
#include "functions.h"

#include <string>

using namespace account;

namespace {

void addVisible(variant_map_t* map, object_t* obj, const char* param, const char* key, uint32_t uid, bool isBool)
{
    // A value is added only when the caller has both the right to read the parameter and the right
    // to read its value. Otherwise its key is left out, so a map may lack "name" or "enable".
    if (!object_parameterCanRead(obj, param, uid) || !object_parameterCanReadValue(obj, param, uid))
        return;
    if (isBool)
        variant_map_addBool(map, key, paramBool(obj, param));
    else
        variant_map_addChar(map, key, paramText(obj, param).c_str());
}

// A map owned here and cleaned on every path.
struct Map {
    // It is initialised on construction and cleaned on destruction, so every early return, throw
    // included, releases it.
    variant_map_t map;
    Map() { variant_map_initialize(&map); }
    ~Map() { variant_map_cleanup(&map); }
};

// This does for a variant list what Map does for a map.
struct List {
    variant_list_t list;
    List() { variant_list_initialize(&list); }
    ~List() { variant_list_cleanup(&list); }
};

// Only groups that usergroups_getUserGroup finds for uid are listed. Unlike "name" and "enable",
// the "groups" key is always added, even when the list is empty.
void getUser(uint32_t uid, object_t* user, variant_map_t* map)
{
    addVisible(map, user, "UserName", "name", uid, false);
    addVisible(map, user, "Enable", "enable", uid, true);
    List groups;
    for (const std::string& name : splitList(paramText(user, "UserGroupParticipation"))) {
        if (usergroups_getUserGroup(uid, user, name.c_str()))
            variant_list_addChar(&groups.list, name.c_str());
    }
    // The list's contents are moved into the map, and the destructor then cleans what is left in
    // groups.list.
    variant_map_addListMove(map, "groups", &groups.list);
}

// Users the caller cannot read are skipped. With group set, only users that usergroups_userInGroup
// reports as members for uid are kept; with NULL, every readable user is listed.
void getUsers(function_call_t* fcall, variant_list_t* list, const char* group)
{
    object_t* users = childTemplate(fcall, "User");
    uint32_t uid = fcall_userID(fcall);
    for (object_t* user = object_firstInstance(users); user; user = object_nextInstance(user)) {
        if (!object_canRead(user, uid) || (group && !usergroups_userInGroup(uid, user, group)))
            continue;
        Map map;
        getUser(uid, user, &map.map);
        variant_list_addMapMove(list, &map.map);
    }
}

// Each readable group becomes a map of its readable name and enable. The two TRACE_INFO lines log
// every group checked and each one let through.
void getGroups(function_call_t* fcall, variant_list_t* list)
{
    object_t* groups = childTemplate(fcall, "Group");
    uint32_t uid = fcall_userID(fcall);
    for (object_t* group = object_firstInstance(groups); group; group = object_nextInstance(group)) {
        TRACE_INFO("checking for read %s", paramText(group, "GroupName").c_str());
        if (!object_canRead(group, uid))
            continue;
        TRACE_INFO("access allowed");
        Map map;
        addVisible(&map.map, group, "GroupName", "name", uid, false);
        addVisible(&map.map, group, "Enable", "enable", uid, true);
        variant_list_addMapMove(list, &map.map);
    }
}

// The list is moved into a new out argument. If creating, moving or appending fails, the argument
// is destroyed and false is returned.
bool appendOut(argument_value_list_t* args, const char* name, variant_list_t* list)
{
    argument_value_t* arg = argument_valueCreate(name);
    if (!arg || !variant_setListMove(argument_value(arg), list) || !argument_valueAppend(args, arg)) {
        argument_valueDestroy(arg);
        return false;
    }
    return true;
}

} // namespace

extern "C" function_exec_state_t UserManagement_getUser(function_call_t* fcall, argument_value_list_t* args,
                                                        variant_t* retval)
try {
    // retval is typed unknown first, so every failing path returns no value.
    variant_setType(retval, variant_type_unknown);
    HeapVariant nameArg;
    if (!fetchObjectByVariantParameter("name", fcall, args, nameArg, true)) {
        TRACE_ERROR("unable to fetch name parameter");
        return function_exec_error;
    }
    object_t* users = childTemplate(fcall, "User");
    if (!users) {
        TRACE_ERROR("cannot find UserManagement.User object");
        return function_exec_error;
    }
    uint32_t uid = fcall_userID(fcall);
    // The user is found with the caller's rights, so an instance it cannot read is reported as
    // missing.
    object_t* user = common_fetchObjectByVariant(uid, users, nameArg.get());
    if (!user) {
        TRACE_ERROR("unable to get user: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "name");
        return function_exec_error;
    }
    Map map;
    getUser(uid, user, &map.map);
    // The map is copied into retval; the local one is cleaned when map leaves scope.
    variant_setMapCopy(retval, &map.map);
    return function_exec_done;
} catch (...) {
    variant_setType(retval, variant_type_unknown);
    return function_exec_error;
}

extern "C" function_exec_state_t UserManagement_getUsers(function_call_t* fcall, argument_value_list_t* args,
                                                         variant_t* retval)
try {
    HeapVariant nameArg;
    // The name is optional. Without it every readable user is listed, and with it only members of
    // that group.
    fetchObjectByVariantParameter("name", fcall, args, nameArg, false);
    std::string groupName;
    if (nameArg) {
        object_t* groups = childTemplate(fcall, "Group");
        if (!groups) {
            TRACE_ERROR("cannot find UserManagement.Group object");
            return function_exec_error;
        }
        object_t* group = common_fetchObjectByVariant(fcall_userID(fcall), groups, nameArg.get());
        if (!group) {
            TRACE_ERROR("unable to remove group: %s", error_string(dmbus_error));
            fcall_addError(fcall, dmbus_error, nullptr, "name");
            return function_exec_error;
        }
        // Users are then matched against the group's GroupName, not against the argument as given.
        groupName = paramText(group, "GroupName");
    }
    List list;
    getUsers(fcall, &list.list, nameArg ? groupName.c_str() : nullptr);
    variant_setListCopy(retval, &list.list);
    return function_exec_done;
} catch (...) {
    return function_exec_error;
}

extern "C" function_exec_state_t UserManagement_getGroups(function_call_t* fcall, argument_value_list_t* args,
                                                          variant_t* retval)
try {
    // No input argument is used; args is cleared so the call returns no out arguments.
    argument_valueClear(args);
    List list;
    getGroups(fcall, &list.list);
    variant_setListCopy(retval, &list.list);
    return function_exec_done;
} catch (...) {
    return function_exec_error;
}

extern "C" function_exec_state_t UserManagement_getUsersAndGroups(function_call_t* fcall,
                                                                  argument_value_list_t* args, variant_t* retval)
try {
    // args is cleared first so that it ends up holding only the "users" and "groups" out
    // arguments. If appending either fails, it is cleared again so no partial result is left.
    argument_valueClear(args);
    List users;
    getUsers(fcall, &users.list, nullptr);
    List groups;
    getGroups(fcall, &groups.list);
    if (!appendOut(args, "users", &users.list) || !appendOut(args, "groups", &groups.list)) {
        argument_valueClear(args);
        return function_exec_error;
    }
    variant_setBool(retval, true);
    return function_exec_done;
} catch (...) {
    argument_valueClear(args);
    return function_exec_error;
}
