// Staging new instances and deletions.
#include "model.h"

uint32_t dm::freeIndex(const template_data& t)
{
    if (t.byIndex.size() >= UINT32_MAX)
        return 0;
    uint64_t i = t.nextIndex > UINT32_MAX ? 1 : t.nextIndex;
    while (t.byIndex.find(static_cast<uint32_t>(i)))
        i = i == UINT32_MAX ? 1 : i + 1;
    return static_cast<uint32_t>(i);
}

extern "C" object_t* object_createInstance(object_t* tmpl, uint32_t index, const char* key)
{
    if (!tmpl || !dm::alive(tmpl)) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    if (!tmpl->tmpl) {
        dm::fail(dmbus_error_not_template);
        return nullptr;
    }
    template_data* t = tmpl->tmpl.get();
    bool chosen = index == 0;
    if (chosen) {
        // Framework-chosen indexes grow, so a removed index comes back only
        // after the counter has gone round every other one.
        index = dm::freeIndex(*t);
        if (index == 0) {
            dm::fail(dmbus_error_out_of_range);
            return nullptr;
        }
    }
    if (!chosen && t->byIndex.find(index)) {
        dm::fail(dmbus_error_already_exists);
        return nullptr;
    }
    return guarded<object_t*>(nullptr, [&]() -> object_t* {
        // Made before the instance, so that a failure leaves nothing to undo.
        llist_t& copies = tmpl->extra().copies;
        std::string indexText = std::to_string(index);
        const char* keyText = key ? key : indexText.c_str();
        if (!*keyText) {
            dm::fail(dmbus_error_invalid_key);
            return nullptr;
        }
        if (t->byKey.find(keyText)) {
            dm::fail(dmbus_error_already_exists);
            return nullptr;
        }
        std::unique_ptr<object_t> guard(dm::newObject(
            tmpl->dm, tmpl, indexText.c_str(), object_attr_instance | (tmpl->attrs & object_attr_accept_parameters)));
        object_t* inst = guard.get();
        inst->def = tmpl;
        inst->index = index;
        inst->key = keyText;
        inst->state = object_state_created;
        try {
            dm::instantiate(inst, tmpl);
            t->byIndex.insert(inst);
            t->byKey.insert(inst);
        } catch (...) {
            guard.release();
            dm::destroyObject(inst); // takes it out of both indexes again
            throw;
        }
        guard.release();
        llist_append(&t->instances, &inst->it);
        llist_append(&copies, &inst->copyLink);
        llist_append(&tmpl->dm->stagedObjects, &inst->stage);
        if (chosen || static_cast<uint64_t>(index) + 1 > t->nextIndex)
            t->nextIndex = static_cast<uint64_t>(index) + 1;
        return inst;
    });
}

extern "C" bool object_delete(object_t* instance)
{
    if (!instance || !dm::alive(instance))
        return dm::fail(dmbus_error_invalid_parameter);
    if (!(instance->attrs & object_attr_instance))
        return dm::fail(dmbus_error_not_instance);
    // A creation still staged is dropped; one that a running commit applied
    // (its handlers are under way) goes as any other, told to subscribers.
    if (instance->state == object_state_created && instance->stage.list) {
        dm::retire(instance);
        return true;
    }
    if (instance->deletePending)
        return true;
    instance->deletePending = true;
    instance->state = object_state_deleted;
    llist_append(&instance->dm->stagedObjects, &instance->stage);
    return true;
}
