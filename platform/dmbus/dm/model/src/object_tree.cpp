// Creating, copying and freeing objects and parameters.
#include "model.h"

#include <cstring>

namespace {
// These shared empty values are returned by the const accessors when an object or parameter has no
// extra data or no template data. Callers can then iterate without null checks, and nothing is
// allocated just for a read.
const llist_t noItems{};
const acl_list noRights;
} // namespace

// Creates the extra data on first use. The const accessors below never create it.
object_extra& _object_t::extra()
{
    if (!ext)
        ext = std::make_unique<object_extra>();
    return *ext;
}

const llist_t& _object_t::copies() const
{
    return ext ? ext->copies : noItems;
}

const llist_t& _object_t::instances() const
{
    return tmpl ? tmpl->instances : noItems;
}

const acl_list& _object_t::acl() const
{
    return ext ? ext->acl : noRights;
}

param_extra& _parameter_t::extra()
{
    if (!ext) {
        // The back pointer is set so that code holding only the extra record can reach its
        // parameter.
        ext = std::make_unique<param_extra>();
        ext->param = this;
    }
    return *ext;
}

const acl_list& _parameter_t::acl() const
{
    return ext ? ext->acl : noRights;
}

// Refuses null, empty, and any name containing '.' or '/'. Both characters serve as separators in
// object_getObject, so such a name could not be addressed by path.
bool dm::validName(const char* name)
{
    if (!name || !*name)
        return false;
    // One pass: names are short, and most are looked at once.
    for (const char* c = name; *c; ++c)
        if (*c == '.' || *c == '/')
            return false;
    return true;
}

// Returns an unlinked object that the caller must link or destroy. Template data exists only when
// the template attribute is given.
object_t* dm::newObject(datamodel_t* dm, object_t* parent, const char* name, uint32_t attrs)
{
    auto obj = std::make_unique<object_t>();
    dm->made++;
    obj->dm = dm;
    obj->parent = parent;
    obj->name = name;
    obj->attrs = attrs;
    if (attrs & object_attr_template)
        obj->tmpl = std::make_unique<template_data>();
    return obj.release();
}

// Unlinks the parameter from its owner's name index, list and staging count before freeing its
// values and validator.
void dm::destroyParameter(parameter_t* param)
{
    if (object_indexes* indexes = param->owner ? param->owner->indexes() : nullptr)
        indexes->params.erase(param);
    llist_iterator_take(&param->it);
    // The count is only decremented when it is non-zero, so it never wraps below zero.
    if (param->staged && param->owner && param->owner->stagedCount)
        param->owner->stagedCount--;
    variant_cleanup(&param->value);
    if (param_extra* x = param->ext.get()) {
        llist_iterator_take(&x->stage);
        variant_cleanup(&x->modified);
        delete x->validator;
    }
    delete param;
}

void dm::destroyObject(object_t* obj)
{
    if (!obj)
        return;
    // Each loop takes the first element again because the recursive destroy unlinks that element
    // from this list. The list shrinks until it is empty. Children go first, then instances,
    // parameters and functions.
    while (llist_iterator_t* it = llist_first(&obj->children))
        destroyObject(objectOf(it));
    while (llist_iterator_t* it = llist_first(&obj->instances()))
        destroyObject(objectOf(it));
    while (llist_iterator_t* it = llist_first(&obj->params))
        destroyParameter(paramOf(it));
    while (llist_iterator_t* it = llist_first(&obj->functions))
        destroyFunction(functionOf(it));
    // Copies outlive their definition only while the model is torn down.
    if (obj->ext) {
        // Each surviving copy gets its def cleared so it does not point at the freed definition.
        while (llist_iterator_t* it = llist_takeFirst(&obj->ext->copies))
            copyOf(it)->def = nullptr;
    }
    llist_iterator_take(&obj->copyLink);
    llist_iterator_take(&obj->stage);
    llist_iterator_take(&obj->it);
    if (object_indexes* indexes = obj->parent ? obj->parent->indexes() : nullptr)
        indexes->children.erase(obj);
    // A non-zero index means the object is registered in its template's key and index maps. retire
    // sets the index to 0 after removing it there.
    if (obj->parent && obj->parent->tmpl && obj->index) {
        template_data* t = obj->parent->tmpl.get();
        t->byKey.erase(obj);
        t->byIndex.erase(obj);
    }
    delete obj;
}

// Returns false when obj or any of its ancestors has been retired.
bool dm::alive(const object_t* obj)
{
    for (; obj; obj = obj->parent) {
        if (obj->dead)
            return false;
    }
    return true;
}

// Returns true when obj is scope itself or lies below it. A null obj gives false.
bool dm::inScope(const object_t* scope, const object_t* obj)
{
    for (; obj; obj = obj->parent) {
        if (obj == scope)
            return true;
    }
    return false;
}

// The nearest ancestor that is an instance or a template decides the result. Inside an instance it
// is false; under a template with no instance in between it is true; with neither it is false.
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

// Drops the staged records of everything under obj: a walk of the subtree,
// which goes anyway, rather than of the model's whole staging.
static void dropStaging(object_t* obj)
{
    llist_iterator_take(&obj->stage);
    llist_for_each(it, &obj->params) dm::unstage(dm::paramOf(it));
    llist_for_each(it, &obj->children) dropStaging(dm::objectOf(it));
    llist_for_each(it, &obj->instances()) dropStaging(dm::objectOf(it));
}

// Detaches the subtree from staging, lists and maps, and marks it dead and deleted. During a
// commit the memory goes to the graveyard, which is freed when the outermost commit ends. If the
// graveyard cannot grow, the object is destroyed at once.
void dm::retire(object_t* obj)
{
    datamodel_t* dm = obj->dm;
    dropStaging(obj);
    llist_iterator_take(&obj->it);
    llist_iterator_take(&obj->copyLink);
    if (obj->parent && obj->parent->tmpl && obj->index) {
        template_data* t = obj->parent->tmpl.get();
        t->byKey.erase(obj);
        t->byIndex.erase(obj);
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

namespace {

// A pointer to a member that selects one name index: children, params or functions.
template <typename T> using IndexOf = dm::NameIndex<T> object_indexes::*;

// Uses the name index when it exists and is not empty. Otherwise it scans the list and returns the
// first item in list order whose name matches.
template <typename T> T* findIn(const object_t* obj, IndexOf<T> which, const llist_t& list, std::string_view name)
{
    if (object_indexes* indexes = obj->indexes(); indexes && (indexes->*which).size())
        return (indexes->*which).find(name);
    for (llist_iterator_t* it = list.head; it; it = it->next) {
        T* item = dm::itemOf<T>(it);
        if (item->name == name)
            return item;
    }
    return nullptr;
}

// Appends the item, indexed under its name unless an earlier entry holds it
// (a copy in an instance that has a parameter of that name of its own).
template <typename T> void append(object_t* obj, IndexOf<T> which, llist_t& list, T* item)
{
    // Lists shorter than dm::walkedUpTo are only scanned and never indexed. When a list reaches
    // that length, every existing item is indexed before the new one.
    dm::NameIndex<T>* index = obj->indexes() ? &(obj->indexes()->*which) : nullptr;
    if (!index || !index->size()) {
        size_t n = 0;
        for (llist_iterator_t* it = list.head; it; it = it->next)
            ++n;
        if (n < dm::walkedUpTo) {
            llist_append(&list, &item->it);
            return;
        }
        object_extra& x = obj->extra();
        if (!x.indexes)
            x.indexes = std::make_unique<object_indexes>();
        index = &(x.indexes.get()->*which);
        try {
            for (llist_iterator_t* it = list.head; it; it = it->next)
                index->insert(dm::itemOf<T>(it));
        } catch (...) {
            // A partly filled index is emptied again. findIn treats an empty index as absent and
            // goes back to scanning the list.
            index->clear();
            throw;
        }
    }
    // The item is indexed before it is linked. If insertion throws, the item is in neither the
    // index nor the list.
    index->insert(item);
    llist_append(&list, &item->it);
}

} // namespace

object_t* dm::findChild(const object_t* obj, std::string_view name)
{
    return findIn(obj, &object_indexes::children, obj->children, name);
}

parameter_t* dm::findParameter(const object_t* obj, std::string_view name)
{
    return findIn(obj, &object_indexes::params, obj->params, name);
}

function_t* dm::findFunction(const object_t* obj, std::string_view name)
{
    return findIn(obj, &object_indexes::functions, obj->functions, name);
}

// Refuses a duplicate name. appendChild and appendParameter skip the check, for callers that have
// already looked the name up.
bool dm::linkChild(object_t* parent, object_t* child)
{
    if (findChild(parent, child->name))
        return false;
    appendChild(parent, child);
    return true;
}

void dm::appendChild(object_t* parent, object_t* child)
{
    append(parent, &object_indexes::children, parent->children, child);
}

bool dm::linkParameter(object_t* owner, parameter_t* param)
{
    if (findParameter(owner, param->name))
        return false;
    appendParameter(owner, param);
    return true;
}

void dm::appendParameter(object_t* owner, parameter_t* param)
{
    append(owner, &object_indexes::params, owner->params, param);
    // The sequence number grows within each owner and gives the order parameter_isBefore compares.
    param->seq = ++owner->paramSeq;
}

bool dm::linkFunction(object_t* owner, function_t* fn)
{
    if (findFunction(owner, fn->name))
        return false;
    append(owner, &object_indexes::functions, owner->functions, fn);
    return true;
}

void dm::destroyFunction(function_t* fn)
{
    if (object_indexes* indexes = fn->owner ? fn->owner->indexes() : nullptr)
        indexes->functions.erase(fn);
    llist_iterator_take(&fn->it);
    delete fn;
}

// Builds a copy linked to its definition. Its state follows the owner's state: created or ready. A
// failed value copy throws before the copy is linked, so the unique_ptr frees it.
parameter_t* dm::copyParameter(object_t* owner, parameter_t* def)
{
    auto p = std::make_unique<parameter_t>();
    owner->dm->made++;
    p->owner = owner;
    p->def = def;
    p->name = def->name;
    p->type = def->type;
    p->attrs = def->attrs;
    p->state = owner->state == object_state_created ? parameter_state_created : parameter_state_ready;
    if (!variant_copy(&p->value, &def->value))
        throw std::bad_alloc();
    append(owner, &object_indexes::params, owner->params, p.get());
    p->seq = ++owner->paramSeq;
    return p.release();
}

function_t* dm::copyFunction(object_t* owner, function_t* def)
{
    auto f = std::make_unique<function_t>();
    owner->dm->made++;
    f->owner = owner;
    f->def = def;
    f->name = def->name;
    f->type = def->type;
    append(owner, &object_indexes::functions, owner->functions, f.get());
    return f.release();
}

// The copy is registered in the definition's copies so that later additions to the definition
// reach it. If linking throws, the object is destroyed. instantiate then fills it from def.
object_t* dm::copyObject(object_t* parent, object_t* def)
{
    object_t* obj = newObject(parent->dm, parent, def->name.c_str(), def->attrs);
    obj->def = def;
    try {
        append(parent, &object_indexes::children, parent->children, obj);
        llist_append(&def->extra().copies, &obj->copyLink);
    } catch (...) {
        destroyObject(obj);
        throw;
    }
    instantiate(obj, def);
    return obj;
}

bool dm::instantiate(object_t* copy, object_t* def)
{
    llist_for_each(it, &def->params)
    {
        parameter_t* p = paramOf(it);
        // Each parameter is copied unless it is template-only and the target is an instance.
        if (!(p->attrs & parameter_attr_template_only) || !(copy->attrs & object_attr_instance))
            copyParameter(copy, p);
    }
    llist_for_each(it, &def->functions) copyFunction(copy, functionOf(it));
    // Each child goes through copyObject, so the children are filled recursively and each one is
    // registered as a copy of its own definition.
    llist_for_each(it, &def->children) copyObject(copy, objectOf(it));
    return true;
}

// What is added to a definition reaches every copy made of it earlier
// (instances, their children, and copies of those in turn).
void dm::propagateObject(object_t* def, object_t* child)
{
    llist_for_each(it, &def->copies())
    {
        object_t* copy = copyOf(it);
        // The new child inside each copy becomes the definition passed to that copy's own copies,
        // so the addition reaches copies of copies.
        propagateObject(copy, copyObject(copy, child));
    }
}

void dm::propagateParameter(object_t* def, parameter_t* param)
{
    llist_for_each(it, &def->copies())
    {
        object_t* copy = copyOf(it);
        // The same rule as in instantiate: instances never receive template-only parameters.
        if ((param->attrs & parameter_attr_template_only) && (copy->attrs & object_attr_instance))
            continue;
        propagateParameter(copy, copyParameter(copy, param));
    }
}

void dm::propagateFunction(object_t* def, function_t* fn)
{
    llist_for_each(it, &def->copies())
    {
        object_t* copy = copyOf(it);
        propagateFunction(copy, copyFunction(copy, fn));
    }
}

// Adds a child to a live parent and then to every copy of the parent. The instance attribute is
// removed from the attributes, so this call cannot create an instance.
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
    if (dm::findChild(parent, name)) {
        dm::fail(dmbus_error_already_exists);
        return nullptr;
    }
    return guarded<object_t*>(nullptr, [&] {
        std::unique_ptr<object_t> obj(dm::newObject(parent->dm, parent, name, attributes & ~object_attr_instance));
        // Its name was looked up above: appended without a second look-up.
        dm::appendChild(parent, obj.get());
        object_t* added = obj.release();
        dm::propagateObject(parent, added);
        return added;
    });
}

extern "C" bool object_setAttributes(object_t* obj, uint32_t attributes)
{
    if (!obj)
        return dm::fail(dmbus_error_invalid_parameter);
    const uint32_t fixed = object_attr_template | object_attr_instance;
    // The template and instance bits can only change when the new attributes include the remote
    // attribute.
    if ((attributes & fixed) != (obj->attrs & fixed) && !(attributes & object_attr_remote))
        return dm::fail(dmbus_error_invalid_state);
    return guarded(false, [&] {
        // Setting the template bit creates template data if it is missing. Clearing the bit keeps
        // any template data already there.
        if ((attributes & object_attr_template) && !obj->tmpl)
            obj->tmpl = std::make_unique<template_data>();
        obj->attrs = attributes;
        return true;
    });
}

extern "C" bool object_setState(object_t* obj, object_state_t state)
{
    // Only the range of the state is checked. Staging counts and parameter states are left as they
    // are.
    if (!obj || state < object_state_invalid || state > object_state_deleted)
        return dm::fail(dmbus_error_invalid_parameter);
    obj->state = state;
    return true;
}

// The handler is stored on this template only. The commit code looks it up along the definition
// chain.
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
