/*
 * Creates and destroys a data model and keeps its model-wide settings: a namespace, notify
 * handlers, a group resolver and user data. Creation gives each model empty staging lists and a
 * root object with no parent and an empty name. Destruction calls the beforeDestroy hook while the
 * model is still whole, destroys the object tree from the root, then frees objects left in the
 * graveyard. Calls that allocate run through guarded, given the value to return when they fail.
 */
#include "model.h"

#include <algorithm>

extern "C" datamodel_t* datamodel_create(void)
{
    return guarded<datamodel_t*>(nullptr, [] {
        // Held by unique_ptr until the root exists, so a throw from newObject also frees the
        // model.
        auto dm = std::make_unique<datamodel_t>();
        llist_initialize(&dm->stagedParams);
        llist_initialize(&dm->stagedObjects);
        dm->root = dm::newObject(dm.get(), nullptr, "", 0);
        return dm.release();
    });
}

extern "C" void datamodel_destroy(datamodel_t* dm)
{
    if (!dm)
        return;
    // Called before anything is torn down, so the hook still sees the whole model.
    if (dm->beforeDestroy)
        dm->beforeDestroy(dm);
    dm::destroyObject(dm->root);
    dm->commitDepth = 0;
    dm::freeGraveyard(dm);
    delete dm;
}

extern "C" object_t* datamodel_root(datamodel_t* dm)
{
    if (!dm) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    return dm->root;
}

extern "C" bool datamodel_setNamespace(datamodel_t* dm, const char* ns)
{
    if (!dm)
        return dm::fail(dmbus_error_invalid_parameter);
    return guarded(false, [&] {
        // hasNamespace distinguishes a NULL namespace from an empty one: after NULL,
        // datamodel_namespace returns NULL rather than "".
        dm->hasNamespace = ns != nullptr;
        dm->ns = ns ? ns : "";
        return true;
    });
}

extern "C" const char* datamodel_namespace(const datamodel_t* dm)
{
    return dm && dm->hasNamespace ? dm->ns.c_str() : nullptr;
}

extern "C" bool datamodel_addNotifyHandler(datamodel_t* dm, datamodel_notifyHandler handler)
{
    if (!dm || !handler)
        return dm::fail(dmbus_error_invalid_parameter);
    return guarded(false, [&] {
        // Nothing rejects duplicates. A handler added twice stays registered once after a single
        // removal, which erases only the first match.
        dm->notify.push_back(handler);
        return true;
    });
}

extern "C" bool datamodel_removeNotifyHandler(datamodel_t* dm, datamodel_notifyHandler handler)
{
    if (!dm || !handler)
        return dm::fail(dmbus_error_invalid_parameter);
    auto it = std::find(dm->notify.begin(), dm->notify.end(), handler);
    if (it == dm->notify.end())
        return dm::fail(dmbus_error_not_found);
    dm->notify.erase(it);
    return true;
}

extern "C" void datamodel_setGroupResolver(datamodel_t* dm, datamodel_groupResolver resolver, void* data)
{
    if (!dm) {
        dm::fail(dmbus_error_invalid_parameter);
        return;
    }
    dm->resolver = resolver;
    // Clearing the resolver also drops its data.
    dm->resolverData = resolver ? data : nullptr;
}

extern "C" void datamodel_setUserData(datamodel_t* dm, void* data)
{
    if (dm)
        dm->userData = data;
    else
        dm::fail(dmbus_error_invalid_parameter);
}

extern "C" void* datamodel_userData(const datamodel_t* dm)
{
    return dm ? dm->userData : nullptr;
}

void dm::freeGraveyard(datamodel_t* dm)
{
    // Destroying one may retire nothing further: retire is only called by
    // transactions, which are over by now.
    std::vector<object_t*> dead;
    // The graveyard is emptied by swapping before any object is destroyed.
    dead.swap(dm->graveyard);
    for (object_t* obj : dead)
        destroyObject(obj);
}
