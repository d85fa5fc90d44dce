// Look-ups shared by the plug-in's handlers and functions: error items,
// instances by name or index under a caller's read right, group lists from
// bus arguments.
#include "acctsvc.h"
#include "functions.h"
#include "util.h"

#include <cstdio>
#include <string>

using namespace account;

namespace {

// Only a direct instance of the template counts: an empty name reaches the
// template itself and "a.b" descends below an instance.
object_t* instanceOf(object_t* tmpl, object_t* found)
{
    // Null passes straight through; a match anywhere else yields null.
    return found && object_isInstance(found) && object_parent(found) == tmpl ? found : nullptr;
}

object_t* groupTemplateOf(object_t* any)
{
    // Found from the root of whatever object is given, so any node of the model works.
    return any ? object_getObject(object_root(any), "UserManagement.Group", path_attr_index_notation, 0) : nullptr;
}

bool appendGroupName(string_list_t* out, object_t* group)
{
    std::string name = paramText(group, "GroupName");
    // An empty GroupName is reported as not found, and nothing is appended.
    if (name.empty()) {
        dmbus_error = dmbus_error_not_found;
        return false;
    }
    return string_list_appendChar(out, name.c_str());
}

} // namespace

extern "C" bool fcall_addError(function_call_t* fcall, dmbus_error_t error, const char* desc, const char* info)
{
    request_t* req = fcall_request(fcall);
    reply_t* reply = req ? request_reply(req) : nullptr;
    // A null desc takes the framework's text for the error code; false when there is no request or
    // reply to carry the error.
    return reply && reply_addError(reply, error, desc ? desc : error_string(error), info);
}

extern "C" object_t* common_getGroup(object_t* any, const char* name)
try {
    // An empty name is refused because the path would stop at the template itself.
    if (!any || !name || !*name)
        return nullptr;
    std::string path = std::string("UserManagement.Group.") + name;
    object_t* tmpl = groupTemplateOf(any);
    return instanceOf(tmpl, object_getObject(object_root(any), path.c_str(), path_attr_key_notation, 0));
} catch (...) {
    return nullptr;
}

namespace {

// quiet: a name that matches nothing is no error worth a line (authenticate
// must trace the same for it as for a wrong password).
object_t* fetchByVariant(uint32_t uid, object_t* tmpl, const variant_t* name, bool quiet)
try {
    if (!tmpl || !name) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    object_t* found = nullptr;
    variant_type_t type = variant_type(name);
    // Relies on the variant type order: every type from int8 through bool is read as an instance
    // index, and anything else is read as a name.
    if (type >= variant_type_int8 && type <= variant_type_bool) {
        uint32_t index = 0;
        if (!variant_toUInt32(&index, name)) {
            TRACE_ERROR("unable to parse name argument: %s", error_string(dmbus_error));
            return nullptr;
        }
        TRACE_INFO("fetching instance %u", index);
        char text[16];
        // 16 bytes hold the 10 digits of the largest uint32 plus the terminator.
        std::snprintf(text, sizeof text, "%u", index);
        found = instanceOf(tmpl, object_getObject(tmpl, text, path_attr_index_notation, 0));
        if (!found && !quiet)
            TRACE_ERROR("unable to fetch instance %u", index);
    } else {
        char* raw = nullptr;
        if (!variant_toChar(&raw, name) || !raw) {
            std::free(raw);
            TRACE_ERROR("unable to parse name argument: %s", error_string(dmbus_error));
            return nullptr;
        }
        Text key(raw);
        TRACE_INFO("fetching instance %s", key.get());
        // An empty key is never looked up, since it would reach the template.
        if (*key)
            found = instanceOf(tmpl, object_getObject(tmpl, key.get(), path_attr_key_notation, 0));
        if (!found && !quiet)
            TRACE_ERROR("unable to fetch instance %s", key.get());
    }
    // An instance the caller may not read is reported with the same error as one that is missing.
    if (!object_canRead(found, uid)) {
        if (!quiet)
            TRACE_ERROR("unable to access object");
        dmbus_error = dmbus_error_not_found;
        return nullptr;
    }
    return found;
} catch (...) {
    // An allocation failure inside the lookup surfaces as no_memory.
    dmbus_error = dmbus_error_no_memory;
    return nullptr;
}

} // namespace

extern "C" object_t* common_fetchObjectByVariant(uint32_t uid, object_t* tmpl, const variant_t* name)
{
    return fetchByVariant(uid, tmpl, name, false);
}

object_t* account::findUser(object_t* users, const variant_t* name)
{
    // Quiet, with uid 0, for authentication: an unknown name leaves no trace line of its own.
    return fetchByVariant(0, users, name, true);
}

extern "C" bool common_fetchGroupsFromVariant(uint32_t uid, object_t* grpTmpl, string_list_t* out,
                                              const variant_t* groups)
try {
    if (!grpTmpl || !out || !groups) {
        dmbus_error = dmbus_error_invalid_parameter;
        return false;
    }
    // A list argument: each element is fetched on its own, as an index or a name. The first
    // failure stops the loop, and the names appended before it stay in out.
    if (variant_list_t* items = variant_da_list(groups)) {
        for (variant_list_iterator_t* it = variant_list_first(items); it; it = variant_list_iterator_next(it)) {
            object_t* group = common_fetchObjectByVariant(uid, grpTmpl, variant_list_iterator_data(it));
            if (!group) {
                TRACE_ERROR("unable to fetch group");
                return false;
            }
            if (!appendGroupName(out, group))
                return false;
        }
        return true;
    }
    // Otherwise the argument is one string, split into tokens. A token that indexToken accepts is
    // looked up as an index, and any other as a name.
    TRACE_INFO("using string as group list");
    char* raw = nullptr;
    if (!variant_toChar(&raw, groups) || !raw) {
        std::free(raw);
        TRACE_ERROR("unable parse group list: %s", error_string(dmbus_error));
        return false;
    }
    Text text(raw);
    for (const std::string& token : splitList(text.get())) {
        variant_t key{};
        uint32_t index = 0;
        bool set = indexToken(token, &index) ? variant_setUInt32(&key, index) : variant_setChar(&key, token.c_str());
        object_t* group = set ? common_fetchObjectByVariant(uid, grpTmpl, &key) : nullptr;
        // Cleaned before the result is checked, so the key is released on every path.
        variant_cleanup(&key);
        if (!group) {
            TRACE_ERROR("unable to fetch group %s", token.c_str());
            return false;
        }
        if (!appendGroupName(out, group)) {
            TRACE_ERROR("unable to add group to list: %s", error_string(dmbus_error));
            return false;
        }
    }
    return true;
} catch (...) {
    dmbus_error = dmbus_error_no_memory;
    return false;
}
