// Readers of the bus functions' arguments and the steps the functions share.
#include "functions.h"

#include <acctsvc/acctsvc.h>

#include <cstdio>
#include <cstring>

namespace account {

// The attribute bits of the call's request, passed to every argument_get* in this file so each
// argument is read under the same request; a call without a request reads with 0.
uint32_t requestAttributes(function_call_t* fcall)
{
    request_t* req = fcall_request(fcall);
    return req ? request_attributes(req) : 0;
}

// The child is looked up by name under the function's own object. A child that exists but is no
// template comes back as NULL, so callers need only one check for both cases.
object_t* childTemplate(function_call_t* fcall, const char* name)
{
    object_t* child = object_getObject(fcall_object(fcall), name, path_attr_index_notation, 0);
    return object_isTemplate(child) ? child : nullptr;
}

// An absent optional argument resets vname and returns true. A mandatory one that is absent, or a
// value that cannot be copied, adds an error item and returns false. The error item names "name"
// whatever param is.
bool fetchObjectByVariantParameter(const char* param, function_call_t* fcall, argument_value_list_t* args,
                                   HeapVariant& vname, bool mandatory)
{
    ArgumentOwner arg;
    if (!argument_get(&arg.value, args, requestAttributes(fcall), param)) {
        if (!mandatory) {
            vname.reset();
            return true;
        }
        TRACE_ERROR("unable to find name argument: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "name");
        return false;
    }
    // The value is copied into a fresh variant and moved into vname only after the copy succeeded,
    // so a failed copy leaves vname as it was.
    HeapVariant copy(new variant_t{});
    if (!variant_copy(copy.get(), argument_value(arg.value))) {
        TRACE_ERROR("unable to find name argument: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "name");
        return false;
    }
    vname = std::move(copy);
    return true;
}

// Both the "groups" argument and the Group template must exist. The argument is then resolved into
// names by common_fetchGroupsFromVariant and appended to list.
bool fetchGroupListParameter(function_call_t* fcall, argument_value_list_t* args, string_list_t* list)
{
    ArgumentOwner arg;
    if (!argument_get(&arg.value, args, requestAttributes(fcall), "groups")) {
        TRACE_ERROR("unable to find groups argument: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "groups");
        return false;
    }
    object_t* groups = childTemplate(fcall, "Group");
    if (!groups) {
        TRACE_ERROR("cannot find UserManagement.Group object");
        fcall_addError(fcall, dmbus_error_not_found, nullptr, "UserManagement.Group");
        return false;
    }
    // The caller's uid is passed, so the groups are resolved as that caller sees them.
    if (!common_fetchGroupsFromVariant(fcall_userID(fcall), groups, list, argument_value(arg.value))) {
        // The caller learns which argument was refused.
        fcall_addError(fcall, dmbus_error, nullptr, "groups");
        return false;
    }
    return true;
}

// On success, ownership of the text goes to password. On failure, whatever argument_getChar may
// have left in text is freed here.
bool fetchPasswordParameter(function_call_t* fcall, argument_value_list_t* args, Text& password)
{
    char* text = nullptr;
    if (!argument_getChar(&text, args, requestAttributes(fcall), "password", nullptr)) {
        std::free(text);
        TRACE_ERROR("unable to find password argument: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "password");
        return false;
    }
    password.reset(text);
    return true;
}

// A present enable that is no boolean would otherwise leave the account enabled.
static bool fetchEnableParameter(function_call_t* fcall, argument_value_list_t* args, bool* enable)
{
    *enable = true;
    // A failed read fails the whole fetch, with an error item naming "enable".
    if (!argument_getBool(enable, args, requestAttributes(fcall), "enable", true)) {
        TRACE_ERROR("unable to find enable argument: %s", error_string(dmbus_error));
        fcall_addError(fcall, dmbus_error, nullptr, "enable");
        return false;
    }
    return true;
}

// The fields are filled in order: name, password, groups, enable. The first failure stops the
// fetch, and each failing reader has already added its own error item. out.groups must report ok()
// before it is filled; otherwise the fetch fails with a trace only.
bool fetchUserParameter(function_call_t* fcall, argument_value_list_t* args, UserArguments& out)
{
    if (!fetchObjectByVariantParameter("name", fcall, args, out.name, true))
        return false;
    if (!fetchPasswordParameter(fcall, args, out.password))
        return false;
    if (!out.groups.ok() || !fetchGroupListParameter(fcall, args, out.groups.get())) {
        TRACE_ERROR("unable to get group list");
        return false;
    }
    return fetchEnableParameter(fcall, args, &out.enable);
}

bool fetchGroupParameter(function_call_t* fcall, argument_value_list_t* args, HeapVariant& name, bool* enable)
{
    return fetchObjectByVariantParameter("name", fcall, args, name, true) &&
           fetchEnableParameter(fcall, args, enable);
}

// The length is checked first, so a name of ACCTSVC_TEXT_SIZE bytes or more is refused before any
// character is looked at. For example, "bob" passes, while "" and "a.b" fail. The unsigned cast
// keeps bytes of 0x80 and above from counting as control characters, so such bytes pass.
bool validNewName(const char* name)
{
    size_t length = name ? std::strlen(name) : 0;
    if (length == 0 || length >= ACCTSVC_TEXT_SIZE)
        return false;
    for (const char* c = name; *c; c++) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (u < 0x20 || u == 0x7F || u == '.' || u == ',')
            return false;
    }
    return true;
}

void addDefaultAccess(object_t* inst)
{
    // The entries are keyed by each group's GID parameter, read from the group instance at this
    // moment.
    for (const char* name : {"admin", "remoteadmin"}) {
        object_t* group = common_getGroup(inst, name);
        if (!group) {
            TRACE_ERROR("group %s not found: no access entry for it", name);
            continue;
        }
        object_aclAdd(inst, paramUInt32(group, "GID"), acl_group_id | acl_write | acl_read | acl_read_value);
    }
    object_aclAdd(inst, ACL_EVERYBODY, acl_read | acl_read_value);
}

// retval may be NULL, as it is when writableInstance reports through fail; only the state is
// returned then.
function_exec_state_t finish(variant_t* retval, bool ok)
{
    if (retval)
        variant_setBool(retval, ok);
    return ok ? function_exec_done : function_exec_error;
}

function_exec_state_t fail(function_call_t* fcall, variant_t* retval, const char* format, const char* info)
{
    // dmbus_error is read once, so the trace and the error item carry the same code. The text is
    // cut to 511 characters by snprintf.
    dmbus_error_t code = dmbus_error;
    char text[512];
    std::snprintf(text, sizeof text, format, error_string(code));
    TRACE_ERROR("%s", text);
    if (info)
        fcall_addError(fcall, code, nullptr, *info ? info : nullptr);
    return finish(retval, false);
}

object_t* writableInstance(function_call_t* fcall, object_t* tmpl, const variant_t* name, const Target& target,
                           std::string& instanceName)
{
    uint32_t caller = fcall_userID(fcall);
    object_t* inst = common_fetchObjectByVariant(caller, tmpl, name);
    if (!inst) {
        fail(fcall, nullptr, target.notFound, target.notFoundInfo);
        return nullptr;
    }
    // The name is read before the right check, so the read_only item can name the instance.
    instanceName = paramText(inst, target.nameParam);
    if (!object_canWrite(inst, caller)) {
        // The code is set before fail, which reads dmbus_error for both its trace and its item.
        dmbus_error = dmbus_error_read_only;
        fail(fcall, nullptr, target.noRight, instanceName.c_str());
        return nullptr;
    }
    return inst;
}

} // namespace account
