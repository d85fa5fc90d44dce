// object_commit and object_rollback.
#include "model.h"

#include <cstring>

namespace {

// Rounds of handler-staged leftovers one commit takes on, and validation
// passes of one round; beyond them handlers keep restaging each other.
constexpr int maxRounds = 16;
constexpr int maxValidationPasses = 16;

// The old live value is kept for the write handler and for the oldValue of the notification.
struct applied {
    parameter_t* param;
    variant_t old;
    bool unchanged = false;  // set to the value it had: no handler, no notification
};

// Collects what one apply round made live: values, created instances, and instances pending
// deletion. The destructor frees the old values.
struct change {
    std::vector<applied> values;
    std::vector<object_t*> added;
    std::vector<object_t*> deleted;
    ~change()
    {
        for (applied& a : values)
            variant_cleanup(&a.old);
    }
};

// Keeps retired objects in memory until the outermost commit ends.
struct depth_guard {
    datamodel_t* dm;
    explicit depth_guard(datamodel_t* d) : dm(d) { dm->commitDepth++; }
    ~depth_guard()
    {
        // Nested commits only lower the depth. The graveyard is freed when the outermost commit
        // ends.
        if (--dm->commitDepth == 0)
            dm::freeGraveyard(dm);
    }
};

// While the counter is above zero, object_commit and object_rollback refuse with a transaction
// error, so validators cannot start or undo a commit.
struct validating_guard {
    datamodel_t* dm;
    explicit validating_guard(datamodel_t* d) : dm(d) { dm->validating++; }
    ~validating_guard() { dm->validating--; }
};

// Scans the model's whole staging for a parameter or object within scope.
bool hasStaged(datamodel_t* dm, object_t* scope)
{
    llist_for_each(it, &dm->stagedParams)
    {
        if (dm::inScope(scope, dm::stagedParamOf(it)->owner))
            return true;
    }
    llist_for_each(it, &dm->stagedObjects)
    {
        if (dm::inScope(scope, dm::stagedObjectOf(it)))
            return true;
    }
    return false;
}

void rollbackScope(datamodel_t* dm, object_t* scope)
{
    for (llist_iterator_t* it = llist_first(&dm->stagedParams); it;) {
        // The next link is read first because unstage removes the current one from the list.
        llist_iterator_t* next = llist_iterator_next(it);
        parameter_t* p = dm::stagedParamOf(it);
        if (dm::inScope(scope, p->owner))
            dm::unstage(p);
        it = next;
    }
    // Objects are collected first because retire changes the staging lists while they would be
    // walked.
    std::vector<object_t*> objects;
    llist_for_each(it, &dm->stagedObjects)
    {
        object_t* obj = dm::stagedObjectOf(it);
        if (dm::inScope(scope, obj))
            objects.push_back(obj);
    }
    for (object_t* obj : objects) {
        // An object whose ancestor was retired earlier in this loop is already dead and is
        // skipped.
        if (obj->dead)
            continue;
        llist_iterator_take(&obj->stage);
        // An instance that was created but never committed is discarded. An instance marked for
        // deletion is kept, and its state follows its own staged parameters.
        if (obj->state == object_state_created) {
            dm::retire(obj);
        } else {
            obj->deletePending = false;
            obj->state = obj->stagedCount ? object_state_modified : object_state_ready;
        }
    }
}

// Follows the template's definition chain while each link has template data and returns the first
// handler set.
object_instanceHandler instanceHandler(object_t* tmpl, bool added)
{
    for (object_t* t = tmpl; t; t = t->def) {
        if (!t->tmpl)
            break;
        object_instanceHandler h = added ? t->tmpl->added : t->tmpl->deleted;
        if (h)
            return h;
    }
    return nullptr;
}

// Runs validators in passes, because a validator may stage other parameters that also need
// validating. Each pass collects the unvalidated staged parameters in scope. If work remains after
// maxValidationPasses passes, validation fails.
bool validate(datamodel_t* dm, object_t* scope)
{
    validating_guard guard(dm);
    for (int pass = 0; pass < maxValidationPasses; ++pass) {
        std::vector<parameter_t*> todo;
        llist_for_each(it, &dm->stagedParams)
        {
            parameter_t* p = dm::stagedParamOf(it);
            if (!p->ext->validated && dm::inScope(scope, p->owner))
                todo.push_back(p);
        }
        if (todo.empty())
            return true;
        for (parameter_t* p : todo) {
            // An earlier validator may have dropped or re-validated it.
            if (!p->staged || p->ext->validated || !dm::alive(p->owner))
                continue;
            p->ext->validated = true;
            param_validator_t* v = parameter_validator(p);
            if (v) {
                // The error is cleared so that a refusing validator's own error survives. A bare
                // false becomes validation_failed.
                dmbus_error = dmbus_error_none;
                if (!v->fn(p, v->data)) {
                    if (dmbus_error == dmbus_error_none)
                        dmbus_error = dmbus_error_validation_failed;
                    return false;
                }
            }
            // A validator that restaged its own parameter cleared validated again. That parameter
            // keeps its staged state and is validated again in the next pass.
            if (p->staged && p->ext->validated)
                p->state = p->owner->state == object_state_created ? parameter_state_validate_created
                                                                   : parameter_state_validated;
        }
    }
    return dm::fail(dmbus_error_validation_failed);
}

// Whether a set left a value as it was. Scalars and texts are compared;
// anything else counts as changed.
bool sameValue(const variant_t& a, const variant_t& b)
{
    if (a.type != b.type)
        return false;
    switch (a.type) {
    case variant_type_unknown:
        return true;
    case variant_type_string:
        return std::strcmp(a.data.str ? a.data.str : "", b.data.str ? b.data.str : "") == 0;
    case variant_type_int8:
    // Signed and unsigned types of the same width compare through the same unsigned member.
    case variant_type_uint8:
        return a.data.ui8 == b.data.ui8;
    case variant_type_int16:
    case variant_type_uint16:
        return a.data.ui16 == b.data.ui16;
    case variant_type_int32:
    case variant_type_uint32:
        return a.data.ui32 == b.data.ui32;
    case variant_type_int64:
    case variant_type_uint64:
        return a.data.ui64 == b.data.ui64;
    case variant_type_bool:
        return a.data.b == b.data.b;
    case variant_type_double:
        // Doubles are compared bit by bit, so 0.0 and -0.0 count as changed and identical NaNs
        // count as the same.
        return std::memcmp(&a.data.d, &b.data.d, sizeof a.data.d) == 0;
    case variant_type_date_time:
        return a.data.dt == b.data.dt;
    case variant_type_byte_array:
        return a.data.bytes.size == b.data.bytes.size &&
               (a.data.bytes.size == 0 || std::memcmp(a.data.bytes.data, b.data.bytes.data, a.data.bytes.size) == 0);
    default:
        return false;
    }
}

// Takes the scope's staged records out of the staging and makes values live.
void apply(datamodel_t* dm, object_t* scope, change& ch)
{
    // Staged objects in scope leave the staging. Created ones count as added and are not yet
    // announced; the others count as deleted.
    for (llist_iterator_t* it = llist_first(&dm->stagedObjects); it;) {
        llist_iterator_t* next = llist_iterator_next(it);
        object_t* obj = dm::stagedObjectOf(it);
        if (dm::inScope(scope, obj)) {
            llist_iterator_take(it);
            if (obj->state == object_state_created) {
                ch.added.push_back(obj);
                obj->unannounced = true;
            } else {
                ch.deleted.push_back(obj);
            }
        }
        it = next;
    }
    for (llist_iterator_t* it = llist_first(&dm->stagedParams); it;) {
        llist_iterator_t* next = llist_iterator_next(it);
        parameter_t* p = dm::stagedParamOf(it);
        // The next link is read before this record may be unstaged or taken.
        it = next;
        if (!dm::inScope(scope, p->owner))
            continue;
        bool doomed = false;
        // A value under any object pending deletion is dropped instead of applied.
        for (object_t* o = p->owner; o; o = o->parent)
            doomed = doomed || o->deletePending;
        if (doomed) {
            dm::unstage(p);
            continue;
        }
        // The record is appended before anything moves, so an allocation failure leaves the
        // parameter as it was. Then the live value becomes old, the staged value becomes live, and
        // the staged slot is reset to unknown.
        ch.values.push_back({p, variant_t{}});
        applied& a = ch.values.back();
        a.old = p->value;
        param_extra& x = *p->ext;
        p->value = x.modified;
        std::memset(&x.modified, 0, sizeof x.modified);
        variant_initialize(&x.modified, variant_type_unknown);
        llist_iterator_take(&x.stage);
        p->staged = false;
        x.validated = false;
        object_t* owner = p->owner;
        // A new instance's values are part of its creation and always count.
        a.unchanged = owner->state != object_state_created && sameValue(a.old, p->value);
        p->state = owner->state == object_state_created ? parameter_state_created : parameter_state_ready;
        // The same owner bookkeeping as in unstage: the last applied value turns a modified owner
        // back to ready.
        if (owner->stagedCount && --owner->stagedCount == 0 && owner->state == object_state_modified)
            owner->state = object_state_ready;
    }
}

void notifyAll(datamodel_t* dm, object_t* obj, parameter_t* param, notification_t* n)
{
    // A handler may remove itself or add others: walk a copy.
    std::vector<datamodel_notifyHandler> handlers = dm->notify;
    for (datamodel_notifyHandler h : handlers)
        h(dm, obj, param, n);
}

// Builds an instance notification with the path, the key as its name, and Index and Key
// parameters. It returns null if any step fails, and the path copy is freed in every case.
notification_t* instanceNotification(uint32_t type, object_t* inst)
{
    notification_t* n = notification_create(type);
    char* path = object_pathChar(inst, 0);
    bool ok = n && path && notification_setObjectPath(n, path) && notification_setName(n, inst->key.c_str());
    variant_t index{};
    ok = ok && variant_setUInt32(&index, inst->index);
    notification_parameter_t* p = ok ? notification_parameter_createVariant("Index", &index) : nullptr;
    ok = ok && p && notification_addParameter(n, p);
    p = ok ? notification_parameter_create("Key", inst->key.c_str()) : nullptr;
    ok = ok && p && notification_addParameter(n, p);
    variant_cleanup(&index);
    std::free(path);
    if (!ok) {
        notification_destroy(n);
        return nullptr;
    }
    return n;
}

// Takes the old value over: nothing reads it after the notification.
notification_t* valueNotification(applied& a)
{
    notification_t* n = notification_create(notify_value_changed);
    char* path = object_pathChar(a.param->owner, 0);
    bool ok = n && path && notification_setObjectPath(n, path) && notification_setName(n, a.param->name.c_str());
    notification_parameter_t* p = ok ? dm::notificationValueTaking("oldValue", &a.old) : nullptr;
    ok = ok && p && notification_addParameter(n, p);
    p = ok ? notification_parameter_createVariant("newValue", &a.param->value) : nullptr;
    ok = ok && p && notification_addParameter(n, p);
    std::free(path);
    if (!ok) {
        notification_destroy(n);
        return nullptr;
    }
    return n;
}

// A notification that could not be built is skipped without an error.
void send(datamodel_t* dm, object_t* obj, parameter_t* param, notification_t* n)
{
    if (n) {
        notifyAll(dm, obj, param, n);
        notification_destroy(n);
    }
}

// Tells of the instances obj lies in (obj too) that a commit made and
// nobody heard of yet, outermost first: a subscriber hears of an instance
// before any value or child of it, even from a commit that a handler of
// the one that made it runs.
void announce(datamodel_t* dm, object_t* obj)
{
    // Each round finds the outermost ancestor that is still unannounced and clears its flag before
    // sending, so a nested commit run by a subscriber does not announce it twice. With A and its
    // child B both unannounced, A is told first, then B.
    while (true) {
        object_t* outer = nullptr;
        for (object_t* o = obj; o; o = o->parent) {
            if (o->unannounced)
                outer = o;
        }
        if (!outer)
            return;
        outer->unannounced = false;
        if (!dm->notify.empty())
            send(dm, outer, nullptr, instanceNotification(notify_object_added, outer));
    }
}

// Retires an instance; its deleted is told when its added was.
void retireTold(datamodel_t* dm, object_t* inst)
{
    // A deletion is only reported for an instance whose addition was reported, so subscribers
    // never hear a deleted without an added.
    const bool told = !inst->unannounced;
    inst->unannounced = false;
    notification_t* n = told && !dm->notify.empty() ? instanceNotification(notify_object_deleted, inst) : nullptr;
    dm::retire(inst);
    send(dm, inst, nullptr, n);
}

// Handlers and notifications of an applied change; false when a handler
// refused. Subscribers hear each deleted instance, then each new one, then
// the values, so that nothing of an instance comes before its added or
// after its deleted.
bool finish(datamodel_t* dm, change& ch)
{
    bool ok = true;
    // Write handlers run first and get the old value. inWrite keeps refresh from calling the read
    // handler meanwhile. Values set back to what they were are skipped.
    for (applied& a : ch.values) {
        parameter_t* p = a.param;
        if (a.unchanged || !dm::alive(p->owner))
            continue;
        if (parameter_writeHandler h = parameter_getWriteHandler(p)) {
            p->inWrite++;
            h(p, &a.old);
            p->inWrite--;
        }
    }
    std::vector<object_t*> added;
    for (object_t* inst : ch.added) {
        if (!dm::alive(inst))
            continue;
        // A committed instance becomes ready, or modified if its handlers left values staged, and
        // its created parameters become ready.
        inst->state = inst->stagedCount ? object_state_modified : object_state_ready;
        for (parameter_t* p = object_firstParameter(inst); p; p = object_nextParameter(p)) {
            if (p->state == parameter_state_created)
                p->state = parameter_state_ready;
        }
        object_instanceHandler h = instanceHandler(inst->parent, true);
        // A refused addition retires the instance at once, and the failure is remembered while the
        // other instances are still handled.
        if (h && !h(inst->parent, inst)) {
            if (dm::alive(inst))
                retireTold(dm, inst);
            ok = dm::fail(dmbus_error_handler_failed);
            continue;
        }
        added.push_back(inst);
    }
    for (object_t* inst : ch.deleted) {
        if (!dm::alive(inst) || !inst->deletePending)
            continue;
        object_instanceHandler h = instanceHandler(inst->parent, false);
        // A refused deletion keeps the instance, which returns to ready or modified.
        if (h && !h(inst->parent, inst)) {
            inst->deletePending = false;
            inst->state = inst->stagedCount ? object_state_modified : object_state_ready;
            ok = dm::fail(dmbus_error_handler_failed);
            continue;
        }
        if (!dm::alive(inst))
            continue;
        // One that an outer commit made and nobody heard of yet is told of
        // whole: added, then deleted.
        announce(dm, inst);
        retireTold(dm, inst); // kept in memory until the outermost commit ends
    }
    for (object_t* inst : added) {
        if (dm::alive(inst))
            announce(dm, inst);
    }
    // Every flag from this round is cleared, including those of refused or retired instances.
    for (object_t* inst : ch.added)
        inst->unannounced = false;
    // Without subscribers the handlers have still run; only notifications are skipped.
    if (dm->notify.empty())
        return ok;
    for (applied& a : ch.values) {
        if (a.unchanged || !dm::alive(a.param->owner))
            continue;
        announce(dm, a.param->owner);
        send(dm, a.param->owner, a.param, valueNotification(a));
    }
    return ok;
}

} // namespace

// Commits everything staged under obj in rounds. Each round validates, applies and runs handlers,
// and whatever handlers stage in scope is taken on by the next round. A validation failure rolls
// the scope back, and leftovers after maxRounds are rolled back with a transaction error.
extern "C" bool object_commit(object_t* obj)
{
    if (!obj)
        return dm::fail(dmbus_error_invalid_parameter);
    if (!dm::alive(obj))
        return dm::fail(dmbus_error_object_deleted);
    datamodel_t* dm = obj->dm;
    if (dm->validating)
        return dm::fail(dmbus_error_transaction);
    return guarded(false, [&] {
        depth_guard depth(dm);
        bool ok = true;
        for (int round = 0; round < maxRounds; ++round) {
            // A handler may have retired obj itself. The commit then ends with the result so far.
            if (!dm::alive(obj) || !hasStaged(dm, obj))
                return ok;
            if (!validate(dm, obj)) {
                // The validator's error is kept across rollbackScope so the caller sees that
                // reason.
                dmbus_error_t reason = dmbus_error;
                rollbackScope(dm, obj);
                dmbus_error = reason;
                return false;
            }
            change ch;
            apply(dm, obj, ch);
            // A refusing handler does not stop later rounds. The commit still reports false at the
            // end.
            if (!finish(dm, ch))
                ok = false;
        }
        if (dm::alive(obj) && hasStaged(dm, obj)) {
            rollbackScope(dm, obj);
            return dm::fail(dmbus_error_transaction);
        }
        return ok;
    });
}

// Discards staged values and creations under obj and cancels pending deletions. The depth guard
// frees any retired objects when it returns.
extern "C" bool object_rollback(object_t* obj)
{
    if (!obj)
        return dm::fail(dmbus_error_invalid_parameter);
    if (!dm::alive(obj))
        return dm::fail(dmbus_error_object_deleted);
    if (obj->dm->validating)
        return dm::fail(dmbus_error_transaction);
    return guarded(false, [&] {
        depth_guard depth(obj->dm);
        rollbackScope(obj->dm, obj);
        return true;
    });
}
