// Navigation and accessors of objects.
#include "model.h"

using dm::objectOf;

namespace {

// Returns the first object from it onward whose state is not object_state_created, or null when
// none is left. This keeps objects in that state out of the instance walks.
object_t* firstVisible(llist_iterator_t* it)
{
    for (; it; it = llist_iterator_next(it)) {
        object_t* obj = objectOf(it);
        if (obj->state != object_state_created)
            return obj;
    }
    return nullptr;
}

} // namespace

extern "C" datamodel_t* object_datamodel(const object_t* obj)
{
    return obj ? obj->dm : nullptr;
}

// Climbs parent links to the top, so an object with no parent is its own root.
extern "C" object_t* object_root(object_t* obj)
{
    if (!obj) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    while (obj->parent)
        obj = obj->parent;
    return obj;
}

extern "C" object_t* object_parent(object_t* obj)
{
    return obj ? obj->parent : nullptr;
}

extern "C" object_t* object_firstChild(object_t* obj)
{
    return obj ? objectOf(llist_first(&obj->children)) : nullptr;
}

// An instance's link sits in its template's instances list, not in a children list, so a sibling
// walk from an instance returns null at once. Instances are walked with object_firstInstance and
// object_nextInstance instead.
extern "C" object_t* object_nextSibling(object_t* child)
{
    if (!child || (child->attrs & object_attr_instance))
        return nullptr;
    return objectOf(llist_iterator_next(&child->it));
}

// instances() gives an empty list for an object without template data, so a non-template yields
// null.
extern "C" object_t* object_firstInstance(object_t* tmpl)
{
    return tmpl ? firstVisible(llist_first(&tmpl->instances())) : nullptr;
}

// An instance no longer in any list yields null instead of a walk from an unlinked iterator.
extern "C" object_t* object_nextInstance(object_t* instance)
{
    if (!instance || !(instance->attrs & object_attr_instance) || !llist_iterator_list(&instance->it))
        return nullptr;
    return firstVisible(llist_iterator_next(&instance->it));
}

extern "C" parameter_t* object_firstParameter(object_t* obj)
{
    return obj ? dm::paramOf(llist_first(&obj->params)) : nullptr;
}

extern "C" parameter_t* object_nextParameter(parameter_t* param)
{
    return param ? dm::paramOf(llist_iterator_next(&param->it)) : nullptr;
}

extern "C" function_t* object_firstFunction(object_t* obj)
{
    return obj ? dm::functionOf(llist_first(&obj->functions)) : nullptr;
}

extern "C" function_t* object_nextFunction(function_t* fn)
{
    return fn ? dm::functionOf(llist_iterator_next(&fn->it)) : nullptr;
}

// With key notation an instance answers by its key. Otherwise, and for every non-instance, it
// answers by name, which for an instance is its index text.
extern "C" const char* object_name(const object_t* obj, uint32_t pathFlags)
{
    if (!obj) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    if ((obj->attrs & object_attr_instance) && (pathFlags & path_attr_key_notation))
        return obj->key.c_str();
    return obj->name.c_str();
}

extern "C" uint32_t object_index(const object_t* obj)
{
    return obj && (obj->attrs & object_attr_instance) ? obj->index : 0;
}

// The index dm::freeIndex would give the next instance. It is 0 for null, for an object without
// template data, or when every index is in use.
extern "C" uint32_t object_nextIndex(const object_t* tmpl)
{
    return tmpl && tmpl->tmpl ? dm::freeIndex(*tmpl->tmpl) : 0;
}

extern "C" uint32_t object_attributes(const object_t* obj)
{
    return obj ? obj->attrs : 0;
}

extern "C" object_state_t object_state(const object_t* obj)
{
    return obj ? obj->state : object_state_invalid;
}

extern "C" bool object_isTemplate(const object_t* obj)
{
    return obj && (obj->attrs & object_attr_template);
}

extern "C" bool object_isInstance(const object_t* obj)
{
    return obj && (obj->attrs & object_attr_instance);
}

extern "C" bool object_isReadOnly(const object_t* obj)
{
    return obj && (obj->attrs & object_attr_read_only);
}

extern "C" bool object_hasParameters(const object_t* obj)
{
    return obj && !llist_isEmpty(&obj->params);
}

extern "C" bool object_hasFunctions(const object_t* obj)
{
    return obj && !llist_isEmpty(&obj->functions);
}

// Unlike object_instanceCount, these count every entry of the list whatever its state.
extern "C" uint32_t object_parameterCount(const object_t* obj)
{
    return obj ? static_cast<uint32_t>(llist_size(&obj->params)) : 0;
}

extern "C" uint32_t object_childCount(const object_t* obj)
{
    return obj ? static_cast<uint32_t>(llist_size(&obj->children)) : 0;
}

// Counts only the instances firstVisible lets through, leaving out those in object_state_created.
// The result therefore matches the number of steps the firstInstance/nextInstance walk takes.
extern "C" uint32_t object_instanceCount(const object_t* tmpl)
{
    if (!tmpl)
        return 0;
    uint32_t count = 0;
    llist_for_each(it, &tmpl->instances())
    {
        if (objectOf(it)->state != object_state_created)
            count++;
    }
    return count;
}
