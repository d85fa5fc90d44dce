// Creating, copying and freeing objects and parameters.
#include "model.h"

#include <cstring>

bool dm::validName(const char* name)
{
    return name && *name && !std::strchr(name, '.') && !std::strchr(name, '/');
}

object_t* dm::newObject(datamodel_t* dm, object_t* parent, const char* name, uint32_t attrs)
{
    auto obj = std::make_unique<object_t>();
    obj->dm = dm;
    obj->parent = parent;
    obj->name = name;
    obj->attrs = attrs;
    llist_initialize(&obj->children);
    llist_initialize(&obj->instances);
    llist_initialize(&obj->params);
    llist_initialize(&obj->functions);
    llist_initialize(&obj->copies);
    if (attrs & object_attr_template)
        obj->tmpl = std::make_unique<template_data>();
    return obj.release();
}

void dm::destroyParameter(parameter_t* param)
{
    llist_iterator_take(&param->it);
    if (param->staged && param->owner && param->owner->stagedCount)
        param->owner->stagedCount--;
    llist_iterator_take(&param->stage);
    variant_cleanup(&param->value);
    variant_cleanup(&param->modified);
    delete param->validator;
    delete param;
}

void dm::destroyObject(object_t* obj)
{
    if (!obj)
        return;
    while (llist_iterator_t* it = llist_first(&obj->children))
        destroyObject(objectOf(it));
    while (llist_iterator_t* it = llist_first(&obj->instances))
        destroyObject(objectOf(it));
    while (llist_iterator_t* it = llist_first(&obj->params))
        destroyParameter(paramOf(it));
    while (llist_iterator_t* it = llist_takeFirst(&obj->functions))
        delete functionOf(it);
    // Copies outlive their definition only while the model is torn down.
    while (llist_iterator_t* it = llist_takeFirst(&obj->copies))
        copyOf(it)->def = nullptr;
    llist_iterator_take(&obj->copyLink);
    llist_iterator_take(&obj->stage);
    llist_iterator_take(&obj->it);
    if (obj->parent && obj->parent->tmpl && obj->index) {
        template_data* t = obj->parent->tmpl.get();
        auto k = t->byKey.find(obj->key);
        if (k != t->byKey.end() && k->second == obj)
            t->byKey.erase(k);
        auto i = t->byIndex.find(obj->index);
        if (i != t->byIndex.end() && i->second == obj)
            t->byIndex.erase(i);
    }
    delete obj;
}

bool dm::alive(const object_t* obj)
{
    for (; obj; obj = obj->parent) {
        if (obj->dead)
            return false;
    }
    return true;
}

bool dm::inScope(const object_t* scope, const object_t* obj)
{
    for (; obj; obj = obj->parent) {
        if (obj == scope)
            return true;
    }
    return false;
}

bool dm::inDefinition(const object_t* obj)
{
    for (; obj; obj = obj->parent) {
        if (obj->attrs & object_attr_instance)
            return false;
        if (obj->attrs & object_attr_template)
            return true;
    }
    return false;
}

// Drops the staged records of everything under obj.
static void dropStaging(object_t* obj)
{
    datamodel_t* dm = obj->dm;
    for (llist_iterator_t* it = llist_first(&dm->stagedParams); it;) {
        llist_iterator_t* next = llist_iterator_next(it);
        parameter_t* p = dm::stagedParamOf(it);
        if (dm::inScope(obj, p->owner))
            dm::unstage(p);
        it = next;
    }
    for (llist_iterator_t* it = llist_first(&dm->stagedObjects); it;) {
        llist_iterator_t* next = llist_iterator_next(it);
        if (dm::inScope(obj, dm::stagedObjectOf(it)))
            llist_iterator_take(it);
        it = next;
    }
}

void dm::retire(object_t* obj)
{
    datamodel_t* dm = obj->dm;
    dropStaging(obj);
    llist_iterator_take(&obj->it);
    llist_iterator_take(&obj->copyLink);
    if (obj->parent && obj->parent->tmpl && obj->index) {
        template_data* t = obj->parent->tmpl.get();
        t->byKey.erase(obj->key);
        t->byIndex.erase(obj->index);
        obj->index = 0; // keeps destroyObject off the maps
    }
    obj->dead = true;
    obj->state = object_state_deleted;
    if (dm->commitDepth > 0) {
        try {
            dm->graveyard.push_back(obj);
            return;
        } catch (...) {
        }
    }
    destroyObject(obj);
}

parameter_t* dm::findParameter(object_t* obj, const char* name)
{
    // Measured once: a name of another length is passed over at a glance.
    // The links are followed in place, cheaper than the list's own calls.
    const std::string_view key(name);
    for (llist_iterator_t* it = obj->params.head; it; it = it->next) {
        parameter_t* p = paramOf(it);
        if (p->name == key)
            return p;
    }
    return nullptr;
}

parameter_t* dm::copyParameter(object_t* owner, parameter_t* def)
{
    auto p = std::make_unique<parameter_t>();
    p->owner = owner;
    p->def = def;
    p->name = def->name;
    p->type = def->type;
    p->attrs = def->attrs;
    p->state = owner->state == object_state_created ? parameter_state_created : parameter_state_ready;
    if (!variant_copy(&p->value, &def->value))
        throw std::bad_alloc();
    llist_append(&owner->params, &p->it);
    return p.release();
}

function_t* dm::copyFunction(object_t* owner, function_t* def)
{
    auto f = std::make_unique<function_t>();
    f->owner = owner;
    f->def = def;
    f->name = def->name;
    f->type = def->type;
    llist_append(&owner->functions, &f->it);
    return f.release();
}

object_t* dm::copyObject(object_t* parent, object_t* def)
{
    object_t* obj = newObject(parent->dm, parent, def->name.c_str(), def->attrs);
    obj->def = def;
    llist_append(&parent->children, &obj->it);
    llist_append(&def->copies, &obj->copyLink);
    instantiate(obj, def);
    return obj;
}

bool dm::instantiate(object_t* copy, object_t* def)
{
    llist_for_each(it, &def->params)
    {
        parameter_t* p = paramOf(it);
        if (!(p->attrs & parameter_attr_template_only) || !(copy->attrs & object_attr_instance))
            copyParameter(copy, p);
    }
    llist_for_each(it, &def->functions) copyFunction(copy, functionOf(it));
    llist_for_each(it, &def->children) copyObject(copy, objectOf(it));
    return true;
}

// What is added to a definition reaches every copy made of it earlier
// (instances, their children, and copies of those in turn).
void dm::propagateObject(object_t* def, object_t* child)
{
    llist_for_each(it, &def->copies)
    {
        object_t* copy = copyOf(it);
        propagateObject(copy, copyObject(copy, child));
    }
}

void dm::propagateParameter(object_t* def, parameter_t* param)
{
    llist_for_each(it, &def->copies)
    {
        object_t* copy = copyOf(it);
        if ((param->attrs & parameter_attr_template_only) && (copy->attrs & object_attr_instance))
            continue;
        propagateParameter(copy, copyParameter(copy, param));
    }
}

void dm::propagateFunction(object_t* def, function_t* fn)
{
    llist_for_each(it, &def->copies)
    {
        object_t* copy = copyOf(it);
        propagateFunction(copy, copyFunction(copy, fn));
    }
}

extern "C" object_t* object_addObject(object_t* parent, const char* name, uint32_t attributes)
{
    if (!parent || !dm::alive(parent)) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    if (!dm::validName(name)) {
        dm::fail(dmbus_error_invalid_name);
        return nullptr;
    }
    llist_for_each(it, &parent->children)
    {
        if (dm::objectOf(it)->name == name) {
            dm::fail(dmbus_error_already_exists);
            return nullptr;
        }
    }
    return guarded<object_t*>(nullptr, [&] {
        object_t* obj = dm::newObject(parent->dm, parent, name, attributes & ~object_attr_instance);
        llist_append(&parent->children, &obj->it);
        dm::propagateObject(parent, obj);
        return obj;
    });
}

extern "C" bool object_setAttributes(object_t* obj, uint32_t attributes)
{
    if (!obj)
        return dm::fail(dmbus_error_invalid_parameter);
    const uint32_t fixed = object_attr_template | object_attr_instance;
    if ((attributes & fixed) != (obj->attrs & fixed) && !(attributes & object_attr_remote))
        return dm::fail(dmbus_error_invalid_state);
    return guarded(false, [&] {
        if ((attributes & object_attr_template) && !obj->tmpl)
            obj->tmpl = std::make_unique<template_data>();
        obj->attrs = attributes;
        return true;
    });
}

extern "C" bool object_setState(object_t* obj, object_state_t state)
{
    if (!obj || state < object_state_invalid || state > object_state_deleted)
        return dm::fail(dmbus_error_invalid_parameter);
    obj->state = state;
    return true;
}

extern "C" bool object_setInstanceAddedHandler(object_t* tmpl, object_instanceHandler handler)
{
    if (!tmpl)
        return dm::fail(dmbus_error_invalid_parameter);
    if (!tmpl->tmpl)
        return dm::fail(dmbus_error_not_template);
    tmpl->tmpl->added = handler;
    return true;
}

extern "C" bool object_setInstanceDeletedHandler(object_t* tmpl, object_instanceHandler handler)
{
    if (!tmpl)
        return dm::fail(dmbus_error_invalid_parameter);
    if (!tmpl->tmpl)
        return dm::fail(dmbus_error_not_template);
    tmpl->tmpl->deleted = handler;
    return true;
}
