// Access lists of objects, parameters and functions.
#include "model.h"

namespace {

// Equals 0x7. Because acl_execute shares bit 0x1 with acl_read_value, this mask also carries the
// execute right.
constexpr uint32_t allRights = acl_read_value | acl_read | acl_write;

// A group entry matches only when the model has a resolver and the resolver says uid is in the
// group. Without a model or resolver, group entries never match.
bool matches(const acl_entry_t& e, const datamodel_t* dm, uint32_t uid)
{
    if (e.id == ACL_EVERYBODY)
        return true;
    if (e.flags & acl_group_id)
        return dm && dm->resolver && dm->resolver(uid, e.id, dm->resolverData);
    return e.id == uid;
}

// Entries are the same only when both the id and the acl_group_id bit agree, so user 5 and group 5
// are separate entries. Other flag bits are not compared.
bool sameEntry(const acl_entry_t& e, uint32_t id, uint32_t flags)
{
    return e.id == id && ((e.flags ^ flags) & acl_group_id) == 0;
}

} // namespace

// Ors together the rights of every matching entry, masked so acl_group_id never shows up in the
// result. For example, with {ACL_EVERYBODY, read} and {42, write}, uid 42 gets 0x2|0x4 = 0x6. A
// null list gives 0.
uint32_t dm::rights(const acl_list* list, const datamodel_t* dm, uint32_t uid)
{
    if (uid == 0)
        return allRights;
    uint32_t granted = 0;
    if (list) {
        for (const acl_entry_t& e : *list) {
            if (matches(e, dm, uid))
                granted |= e.flags & allRights;
        }
    }
    return granted;
}

// Goes up the parents, and at each level along the def chain too. The first non-empty list wins,
// so an instance without its own list uses its template's before its parent's. Null here means no
// rights for any uid but 0.
const acl_list* dm::objectAcl(const object_t* obj)
{
    for (const object_t* o = obj; o; o = o->parent) {
        for (const object_t* d = o; d; d = d->def) {
            if (!d->acl().empty())
                return &d->acl();
        }
    }
    return nullptr;
}

// The parameter's own or definition's list wins first; only then the owner's object list is used.
// param must not be null.
const acl_list* dm::parameterAcl(const parameter_t* param)
{
    for (const parameter_t* p = param; p; p = p->def) {
        if (!p->acl().empty())
            return &p->acl();
    }
    return objectAcl(param->owner);
}

const acl_list* dm::functionAcl(const function_t* fn)
{
    for (const function_t* f = fn; f; f = f->def) {
        if (!f->acl.empty())
            return &f->acl;
    }
    return objectAcl(fn->owner);
}

// Replaces the flags of an existing entry or appends a new one, so an id keeps one entry.
bool dm::aclSet(acl_list& list, uint32_t id, uint32_t flags)
{
    // An entry without rights stays: it keeps the list the object's own, so
    // that "none" closes the object instead of falling back to its parent's.
    for (acl_entry_t& e : list) {
        if (sameEntry(e, id, flags)) {
            e.flags = flags;
            return true;
        }
    }
    list.push_back({id, flags});
    return true;
}

// Appends without looking for the same id, so duplicates can build up. rights() ors them together.
bool dm::aclAdd(acl_list& list, uint32_t id, uint32_t flags)
{
    list.push_back({id, flags});
    return true;
}

extern "C" bool object_aclSet(object_t* obj, uint32_t id, uint32_t flags)
{
    if (!obj)
        return dm::fail(dmbus_error_invalid_parameter);
    return guarded(false, [&] { return dm::aclSet(obj->extra().acl, id, flags); });
}

extern "C" bool object_aclAdd(object_t* obj, uint32_t id, uint32_t flags)
{
    if (!obj)
        return dm::fail(dmbus_error_invalid_parameter);
    return guarded(false, [&] { return dm::aclAdd(obj->extra().acl, id, flags); });
}

extern "C" bool object_aclClear(object_t* obj)
{
    if (!obj)
        return dm::fail(dmbus_error_invalid_parameter);
    if (obj->ext)
        obj->ext->acl.clear();
    return true;
}

// Gives only the object's own list, never an inherited one. Returns null with count 0 when that
// list is empty.
extern "C" const acl_entry_t* object_aclEntries(const object_t* obj, size_t* count)
{
    if (count)
        *count = obj ? obj->acl().size() : 0;
    return obj && !obj->acl().empty() ? obj->acl().data() : nullptr;
}

extern "C" uint32_t object_rights(const object_t* obj, uint32_t uid)
{
    if (!obj)
        return 0;
    // uid 0 has every right whatever the lists say: none is looked for.
    if (uid == 0)
        return allRights;
    return dm::rights(dm::objectAcl(obj), obj->dm, uid);
}

extern "C" bool object_canRead(const object_t* obj, uint32_t uid)
{
    return obj && (object_rights(obj, uid) & acl_read);
}

extern "C" bool object_canWrite(const object_t* obj, uint32_t uid)
{
    return obj && (object_rights(obj, uid) & acl_write);
}

extern "C" bool parameter_aclSet(parameter_t* param, uint32_t id, uint32_t flags)
{
    if (!param)
        return dm::fail(dmbus_error_invalid_parameter);
    return guarded(false, [&] { return dm::aclSet(param->extra().acl, id, flags); });
}

extern "C" bool parameter_aclAdd(parameter_t* param, uint32_t id, uint32_t flags)
{
    if (!param)
        return dm::fail(dmbus_error_invalid_parameter);
    return guarded(false, [&] { return dm::aclAdd(param->extra().acl, id, flags); });
}

extern "C" bool parameter_aclClear(parameter_t* param)
{
    if (!param)
        return dm::fail(dmbus_error_invalid_parameter);
    if (param->ext)
        param->ext->acl.clear();
    return true;
}

extern "C" const acl_entry_t* parameter_aclEntries(const parameter_t* param, size_t* count)
{
    if (count)
        *count = param ? param->acl().size() : 0;
    return param && !param->acl().empty() ? param->acl().data() : nullptr;
}

extern "C" uint32_t parameter_rights(const parameter_t* param, uint32_t uid)
{
    if (!param)
        return 0;
    if (uid == 0)
        return allRights;
    // Group entries are resolved through the owner's data model.
    return dm::rights(dm::parameterAcl(param), param->owner->dm, uid);
}

extern "C" bool parameter_canRead(const parameter_t* param, uint32_t uid)
{
    return param && (parameter_rights(param, uid) & acl_read);
}

extern "C" bool parameter_canReadValue(const parameter_t* param, uint32_t uid)
{
    // Both bits (0x3) are needed, so an entry granting only acl_read_value is not enough on its
    // own.
    const uint32_t both = acl_read | acl_read_value;
    return param && (parameter_rights(param, uid) & both) == both;
}

extern "C" bool parameter_canWrite(const parameter_t* param, uint32_t uid)
{
    return param && (parameter_rights(param, uid) & acl_write);
}

extern "C" bool object_parameterCanRead(object_t* obj, const char* param, uint32_t uid)
{
    // An unknown name finds no parameter, and parameter_canRead then returns false.
    return obj && param && parameter_canRead(dm::findParameter(obj, param), uid);
}

extern "C" bool object_parameterCanReadValue(object_t* obj, const char* param, uint32_t uid)
{
    return obj && param && parameter_canReadValue(dm::findParameter(obj, param), uid);
}

extern "C" bool object_parameterCanWrite(object_t* obj, const char* param, uint32_t uid)
{
    return obj && param && parameter_canWrite(dm::findParameter(obj, param), uid);
}

extern "C" bool function_aclSet(function_t* fn, uint32_t id, uint32_t flags)
{
    if (!fn)
        return dm::fail(dmbus_error_invalid_parameter);
    return guarded(false, [&] { return dm::aclSet(fn->acl, id, flags); });
}

extern "C" bool function_aclAdd(function_t* fn, uint32_t id, uint32_t flags)
{
    if (!fn)
        return dm::fail(dmbus_error_invalid_parameter);
    return guarded(false, [&] { return dm::aclAdd(fn->acl, id, flags); });
}

extern "C" const acl_entry_t* function_aclEntries(const function_t* fn, size_t* count)
{
    if (count)
        *count = fn ? fn->acl.size() : 0;
    return fn && !fn->acl.empty() ? fn->acl.data() : nullptr;
}

extern "C" bool function_canExecute(const function_t* fn, uint32_t uid)
{
    // There is no uid 0 check here, but rights() gives uid 0 allRights, which includes bit 0x1. A
    // function without a list of its own falls back to the object's list, where an acl_read_value
    // grant counts as execute.
    return fn && (dm::rights(dm::functionAcl(fn), fn->owner->dm, uid) & acl_execute);
}
