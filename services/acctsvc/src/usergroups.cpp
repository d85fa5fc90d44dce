// A user's group list: reading, normalising, checking, editing and staging
// it. Names compare exactly; the stored form is the names joined by ","
// without blanks, empty items or repeats.
#include "acctsvc.h"
#include "util.h"

#include <cstring>
#include <string>

using namespace account;

namespace {

// Linear scan for the first item equal byte for byte to name; the iterator returned is still
// linked into list, so destroying it removes that item.
string_list_iterator_t* findItem(string_list_t* list, const char* name)
{
    for (string_list_iterator_t* it = string_list_first(list); it; it = string_list_iterator_next(it)) {
        if (std::strcmp(string_buffer(string_list_iterator_data(it)), name) == 0)
            return it;
    }
    return nullptr;
}

// Keeps the first of each name, in order (exact comparison).
bool usergroups_removeDuplicate(string_list_t* list)
{
    // Every item moves into a scratch list, then comes back one by one unless an equal name
    // already came back; for b,a,b the list ends as b,a. A scratch list that fails to initialise
    // returns false with the input untouched.
    StringList all;
    if (!all.ok())
        return false;
    while (string_list_iterator_t* it = string_list_takeFirst(list))
        string_list_append(all.get(), it);
    while (string_list_iterator_t* it = string_list_takeFirst(all.get())) {
        if (findItem(list, string_buffer(string_list_iterator_data(it))))
            string_list_iterator_destroy(it);
        else
            string_list_append(list, it);
    }
    return true;
}

enum class edit { add, remove };

// The shape of the four editing routines: read the user's list, apply the
// operation to each name, stage the result. Nothing is staged on failure.
template <typename Names> bool editUser(object_t* user, Names names, edit op)
{
    StringList list;
    if (!list.ok()) {
        TRACE_ERROR("unable to initialize group list: %s", error_string(dmbus_error));
        return false;
    }
    if (!usergroups_getGroupsFromUser(list.get(), user)) {
        TRACE_ERROR("unable to fetch group list: %s", error_string(dmbus_error));
        return false;
    }
    bool ok = true;
    // Once one name fails, ok latches false and the rest are skipped, so a partial edit is never
    // staged.
    names([&](const char* name) {
        if (!ok)
            return;
        // Adding an existing name succeeds without change, while removing an absent one fails with
        // not_found and so aborts the whole edit.
        ok = op == edit::add ? usergroups_addGroupToList(list.get(), name)
                             : usergroups_delGroupFromList(list.get(), name);
    });
    if (!ok || !usergroups_setUserGroups(user, list.get())) {
        if (op == edit::add)
            TRACE_ERROR("unable to add group to list: %s", error_string(dmbus_error));
        else
            TRACE_ERROR("unable to remove group from list: %s", error_string(dmbus_error));
        return false;
    }
    return true;
}

// one and each wrap the names as a callable that takes the per-name action; one holds the pointer,
// not a copy, so the text must live until editUser returns.
auto one(const char* name)
{
    return [name](auto&& apply) { apply(name); };
}

auto each(string_list_t* names)
{
    return [names](auto&& apply) {
        for (string_list_iterator_t* it = string_list_first(names); it; it = string_list_iterator_next(it))
            apply(string_buffer(string_list_iterator_data(it)));
    };
}

} // namespace

extern "C" object_t* usergroups_getGroup(uint32_t uid, object_t* grpTmpl, const char* name)
{
    object_t* group = nullptr;
    if (grpTmpl && name && *name) {
        // Key notation finds the group by its key; a hit that is not an instance directly under
        // grpTmpl, such as a deeper object, counts as no group.
        group = object_getObject(grpTmpl, name, path_attr_key_notation, 0);
        if (group && (!object_isInstance(group) || object_parent(group) != grpTmpl))
            group = nullptr;
    }
    // Only a group the uid may read comes back; a refusal sets dmbus_error to not_found, so an
    // unreadable group looks the same as a missing one.
    if (!object_canRead(group, uid)) {
        dmbus_error = dmbus_error_not_found;
        return nullptr;
    }
    return group;
}

extern "C" object_t* usergroups_getUserGroup(uint32_t uid, object_t* user, const char* name)
{
    // The user's grandparent is taken as the object that holds Group, which is looked up by that
    // name.
    object_t* um = user ? object_parent(object_parent(user)) : nullptr;
    object_t* groups = um ? object_getObject(um, "Group", path_attr_index_notation, 0) : nullptr;
    return usergroups_getGroup(uid, groups, name);
}

extern "C" bool usergroups_userInGroup(uint32_t uid, object_t* user, const char* name)
try {
    if (!user || !name)
        return false;
    // The parameter text is owned by Text and freed on return; an absent value reads as an empty
    // list.
    Text list(object_parameterCharValue(user, "UserGroupParticipation"));
    for (const std::string& listed : splitList(orEmpty(list.get()))) {
        // A name that is no readable group ends the walk: fewer members, never more.
        if (!usergroups_getUserGroup(uid, user, listed.c_str()))
            return false;
        if (listed == name)
            return true;
    }
    return false;
} catch (...) {
    return false;
}

extern "C" bool usergroups_getGroupsFromChar(string_list_t* list, const char* text)
try {
    if (!list)
        return false;
    // Items already in list stay and join the duplicate check; on a failed append, the items
    // appended so far remain in list.
    for (const std::string& name : splitList(orEmpty(text))) {
        if (!string_list_appendChar(list, name.c_str()))
            return false;
    }
    return usergroups_removeDuplicate(list);
} catch (...) {
    return false;
}

extern "C" bool usergroups_checkGroups(uint32_t uid, object_t* grpTmpl, string_list_t* list)
{
    if (!list)
        return false;
    // Stops at the first name that is no readable group under grpTmpl and logs only that one.
    for (string_list_iterator_t* it = string_list_first(list); it; it = string_list_iterator_next(it)) {
        const char* name = string_buffer(string_list_iterator_data(it));
        if (!usergroups_getGroup(uid, grpTmpl, name)) {
            TRACE_ERROR("invalid group: %s", name);
            return false;
        }
    }
    return true;
}

extern "C" bool usergroups_getGroupsFromUser(string_list_t* list, object_t* user)
{
    const variant_t* value = user ? object_parameterValue(user, "UserGroupParticipation") : nullptr;
    // A user without the parameter fails before list is touched.
    if (!value)
        return false;
    return usergroups_getGroupsFromChar(list, variant_da_char(value));
}

extern "C" bool usergroups_setUserGroups(object_t* user, string_list_t* list)
try {
    if (!user || !list)
        return false;
    String text(1024);
    if (!text.ok()) {
        TRACE_ERROR("unable to set UserGroupParticipation: %s", error_string(dmbus_error));
        return false;
    }
    bool staged;
    // An empty list is staged directly as the empty text, without joining.
    if (string_list_size(list) == 0) {
        TRACE_INFO("user does not belong to any groups");
        staged = object_parameterSetCharValue(user, "UserGroupParticipation", "");
    } else {
        // A list that does not join must not turn into "no group".
        staged = string_join(text.get(), list, ",") &&
                 object_parameterSetStringValue(user, "UserGroupParticipation", text.get());
    }
    if (!staged) {
        TRACE_ERROR("unable to set UserGroupParticipation: %s", error_string(dmbus_error));
        return false;
    }
    return true;
} catch (...) {
    return false;
}

extern "C" bool usergroups_addGroupToList(string_list_t* list, const char* name)
{
    if (!list || !name)
        return false;
    if (findItem(list, name))
        return true;
    return string_list_appendChar(list, name);
}

extern "C" bool usergroups_delGroupFromList(string_list_t* list, const char* name)
{
    // A null list or name fails like an absent name, with dmbus_error set to not_found.
    string_list_iterator_t* it = list && name ? findItem(list, name) : nullptr;
    if (!it) {
        dmbus_error = dmbus_error_not_found;
        return false;
    }
    string_list_iterator_destroy(it);
    return true;
}

extern "C" bool usergroups_addGroupToUser(object_t* user, const char* name)
try {
    return editUser(user, one(name), edit::add);
} catch (...) {
    return false;
}

extern "C" bool usergroups_addGroupsToUser(object_t* user, string_list_t* names)
try {
    // A null names list fails before the user's groups are read.
    return names && editUser(user, each(names), edit::add);
} catch (...) {
    return false;
}

// A user who does not list name fails with not_found and nothing is staged for that user.
extern "C" bool usergroups_delGroupFromUser(object_t* user, const char* name)
try {
    return editUser(user, one(name), edit::remove);
} catch (...) {
    return false;
}

extern "C" bool usergroups_delGroupsFromUser(object_t* user, string_list_t* names)
try {
    return names && editUser(user, each(names), edit::remove);
} catch (...) {
    return false;
}
