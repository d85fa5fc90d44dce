// The bus functions' argument readers and shared steps.
#ifndef ACCTSVC_PLUGIN_FUNCTIONS_H
#define ACCTSVC_PLUGIN_FUNCTIONS_H

#include "acctsvc.h"
#include "util.h"

namespace account {

// The arguments of addUser and changeUser.
struct UserArguments {
    HeapVariant name;
    Text password;
    StringList groups;
    bool enable = true;
};

// Takes argument `param` and keeps a copy of its value in vname; an
// absent optional argument leaves vname empty.
bool fetchObjectByVariantParameter(const char* param, function_call_t* fcall, argument_value_list_t* args,
                                   HeapVariant& vname, bool mandatory);
// "groups": a list of group names or indexes, or one string of them
// separated by ",", turned into the names of groups the caller may read.
bool fetchGroupListParameter(function_call_t* fcall, argument_value_list_t* args, string_list_t* list);
bool fetchUserParameter(function_call_t* fcall, argument_value_list_t* args, UserArguments& out);
bool fetchGroupParameter(function_call_t* fcall, argument_value_list_t* args, HeapVariant& name, bool* enable);
// "password" as text; false (with its trace and error item) when absent.
bool fetchPasswordParameter(function_call_t* fcall, argument_value_list_t* args, Text& password);

// The user `name` names (a key or an index) under the User template, as
// common_fetchObjectByVariant finds it for uid 0, but without its error
// lines: authenticate traces a missing name as it traces a wrong password.
object_t* findUser(object_t* users, const variant_t* name);

uint32_t requestAttributes(function_call_t* fcall);
// The child "User" or "Group" of the function's object.
object_t* childTemplate(function_call_t* fcall, const char* name);

// A name for a new user or group: 1 to 64 characters, none of them ".",
// "," or a control character. Such a name can be found again by key, fits
// the image and never splits a group list.
bool validNewName(const char* name);

// The default access entries of a user or group made by a caller other
// than uid 0: the groups "admin" and "remoteadmin" may change it, everybody
// may read it. A missing group's entry is left out: fewer rights, never more.
void addDefaultAccess(object_t* inst);

// Rolls the object back unless the change was committed.
struct Staged {
    object_t* obj;
    bool committed = false;
    explicit Staged(object_t* o) : obj(o) {}
    ~Staged()
    {
        if (!committed)
            object_rollback(obj);
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    bool commit() { return committed = object_commit(obj); }
};

// The function's result: retval set to the boolean, state done or error.
function_exec_state_t finish(variant_t* retval, bool ok);

// A failed step: the ERROR line (format: one %s, the text of dmbus_error),
// an error item with the current code and info (NULL: no item), false.
function_exec_state_t fail(function_call_t* fcall, variant_t* retval, const char* format, const char* info);

// How a function reports the instance it works on.
struct Target {
    const char* notFound;     // ERROR format when missing or unreadable
    const char* notFoundInfo; // its item's info ("" for an item without info, NULL for none)
    const char* noRight;      // ERROR format without the write right; the item names the instance
    const char* nameParam;    // "UserName" or "GroupName"
};

// The instance named by name in tmpl that the caller may change; NULL after
// its trace and error item (read_only without the right; an unreadable
// instance counts as missing).
object_t* writableInstance(function_call_t* fcall, object_t* tmpl, const variant_t* name, const Target& target,
                           std::string& instanceName);

} // namespace account

#endif
