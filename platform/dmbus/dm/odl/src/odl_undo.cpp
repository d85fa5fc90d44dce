// The undo log of a load.
#include "odl_undo.h"

namespace odl {

namespace {

// Copies go first, depth first, because each copy may have copies of its own; the loop keeps
// taking the first entry, so it ends only when destroying a copy takes it out of obj's copies
// list.
void destroyObjectTree(object_t* obj)
{
    while (llist_iterator_t* it = llist_first(&obj->copies()))
        destroyObjectTree(dm::copyOf(it));
    dm::destroyObject(obj);
}

// A parameter or function of a definition goes with its copies in every
// copy of its owner. A copy is found by name, unless the copy of the owner
// has one of that name of its own, which keeps the index.
template <typename T>
void destroyTree(object_t* owner, T* item, llist_t object_t::*list, T* (*of)(llist_iterator_t*),
                 T* (*find)(const object_t*, std::string_view), void (*destroy)(T*))
{
    // The quick lookup by name is kept only when it derives from item; otherwise the copy's list
    // is scanned for the entry whose def is item, because a same-named entry of the copy's own
    // does not.
    llist_for_each(it, &owner->copies())
    {
        object_t* copy = dm::copyOf(it);
        T* found = find(copy, item->name);
        if (!found || found->def != item) {
            found = nullptr;
            for (llist_iterator_t* c = (copy->*list).head; c && !found; c = c->next)
                found = of(c)->def == item ? of(c) : nullptr;
        }
        if (found)
            destroyTree(copy, found, list, of, find, destroy);
    }
    // The item is destroyed only after every copy of it, in every copy of its owner, has gone.
    destroy(item);
}

void destroyParameterTree(object_t* owner, parameter_t* param)
{
    destroyTree(owner, param, &object_t::params, dm::paramOf, dm::findParameter, dm::destroyParameter);
}

void destroyFunctionTree(object_t* owner, function_t* fn)
{
    destroyTree(owner, fn, &object_t::functions, dm::functionOf, dm::findFunction, dm::destroyFunction);
}

} // namespace

// Steps still here belong to a load that stood; their old values and replaced validators are still
// owned by the log. Steps that rollback popped have already been released.
UndoLog::~UndoLog()
{
    for (Step& s : steps_) {
        if (s.kind == Kind::value)
            variant_cleanup(&s.old);
        else if (s.kind == Kind::validator)
            delete s.validator;
    }
}

// Doubles the capacity, starting at 64, when the vector is full, so that the emplace_back in add
// cannot reallocate. For example, 64 steps at capacity 64 grow to 128. Any throw happens here,
// before the change is made.
void UndoLog::prepare()
{
    if (steps_.size() == steps_.capacity())
        steps_.reserve(steps_.empty() ? 64 : steps_.size() * 2);
}

UndoLog::Step& UndoLog::add(Kind kind, void* target)
{
    Step& s = steps_.emplace_back();
    s.kind = kind;
    s.target = target;
    return s;
}

void UndoLog::createdObject(object_t* obj)
{
    add(Kind::object, obj);
}

void UndoLog::attributes(object_t* obj)
{
    add(Kind::attrs, obj).n = obj->attrs;
}

// Keeps the instance's index for finding it again and the template's nextIndex from before the
// creation, so undo can put the counter back.
void UndoLog::createdInstance(object_t* tmpl, object_t* inst, uint64_t nextIndex)
{
    Step& s = add(Kind::instance, inst);
    s.owner = tmpl;
    s.n = inst->index;
    s.nextIndex = nextIndex;
}

void UndoLog::createdParameter(object_t* owner, parameter_t* param)
{
    add(Kind::param, param).owner = owner;
}

void UndoLog::createdFunction(object_t* owner, function_t* fn)
{
    add(Kind::function, fn).owner = owner;
}

void UndoLog::readHandler(parameter_t* param)
{
    add(Kind::read, param).read = param->readHandler();
}

void UndoLog::writeHandler(parameter_t* param)
{
    add(Kind::write, param).write = param->writeHandler();
}

void UndoLog::validator(parameter_t* param)
{
    add(Kind::validator, param).validator = param->validator();
}

void UndoLog::call(function_t* fn)
{
    add(Kind::call, fn).call = fn->handler;
}

void UndoLog::instanceHandler(object_t* tmpl, bool added)
{
    add(added ? Kind::added : Kind::deleted, tmpl).handler = added ? tmpl->tmpl->added : tmpl->tmpl->deleted;
}

void UndoLog::acl(const void* owner, acl_list* list)
{
    // The snapshot is stored first, and a step whose add throws removes it again, so each acl
    // step's n keeps pointing at its own entry in lists_.
    lists_.push_back(*list);
    try {
        Step& s = add(Kind::acl, const_cast<void*>(owner));
        s.n = static_cast<uint32_t>(lists_.size() - 1);
        s.list = list;
    } catch (...) {
        lists_.pop_back();
        throw;
    }
}

void UndoLog::deletion(object_t* tmpl, object_t* inst)
{
    Step& s = add(Kind::deletion, tmpl);
    s.owner = inst;
    s.n = inst->index;
}

// The parameter takes over value, and value is left empty, so the caller never frees what the
// parameter now holds.
void UndoLog::setValue(parameter_t* param, variant_t& value)
{
    Step& s = add(Kind::value, param);
    s.old = param->value;
    param->value = value;
    value = variant_t{};
}

void UndoLog::undo(Step& s)
{
    switch (s.kind) {
    case Kind::object:
        destroyObjectTree(static_cast<object_t*>(s.target));
        break;
    case Kind::attrs:
        static_cast<object_t*>(s.target)->attrs = s.n;
        break;
    case Kind::instance: {
        // Looked up by index: the commit may have taken it out already.
        object_t* tmpl = s.owner;
        // Retired only when the index still maps to this very instance.
        if (tmpl->tmpl->byIndex.find(s.n) == s.target)
            dm::retire(static_cast<object_t*>(s.target));
        tmpl->tmpl->nextIndex = s.nextIndex;
        break;
    }
    case Kind::param:
        destroyParameterTree(s.owner, static_cast<parameter_t*>(s.target));
        break;
    case Kind::function:
        destroyFunctionTree(s.owner, static_cast<function_t*>(s.target));
        break;
    case Kind::read:
        // Set when the step was logged: made already.
        static_cast<parameter_t*>(s.target)->extra().read = s.read;
        break;
    case Kind::write:
        static_cast<parameter_t*>(s.target)->extra().write = s.write;
        break;
    // The validator the load installed is deleted and the old one is put back; nulling the step's
    // pointer ends its ownership of it.
    case Kind::validator: {
        param_extra& x = static_cast<parameter_t*>(s.target)->extra();
        delete x.validator;
        x.validator = s.validator;
        s.validator = nullptr;
        break;
    }
    case Kind::call:
        static_cast<function_t*>(s.target)->handler = s.call;
        break;
    case Kind::added:
        static_cast<object_t*>(s.target)->tmpl->added = s.handler;
        break;
    case Kind::deleted:
        static_cast<object_t*>(s.target)->tmpl->deleted = s.handler;
        break;
    case Kind::acl:
        *s.list = std::move(lists_[s.n]);
        break;
    case Kind::deletion: {
        object_t* tmpl = static_cast<object_t*>(s.target);
        // Rolled back only when the instance is still indexed under its number and is still marked
        // for deletion.
        if (tmpl->tmpl->byIndex.find(s.n) == s.owner && s.owner->deletePending)
            object_rollback(s.owner);
        break;
    }
    // The load's value is freed and the old one is restored; the step then holds an empty variant.
    case Kind::value: {
        auto* p = static_cast<parameter_t*>(s.target);
        variant_cleanup(&p->value);
        p->value = s.old;
        s.old = variant_t{};
        break;
    }
    }
}

// Pops from the back, so the newest change is undone first. A step whose target is no longer live
// is not undone, and only the memory it owns is freed.
void UndoLog::rollback(const std::function<bool(const void*)>& live)
{
    while (!steps_.empty()) {
        Step& s = steps_.back();
        // An instance step checks its template: the instance itself is
        // found again by index.
        const void* target = s.kind == Kind::instance ? s.owner : s.target;
        if (live(target))
            undo(s);
        else if (s.kind == Kind::value)
            variant_cleanup(&s.old);
        else if (s.kind == Kind::validator)
            delete s.validator;
        steps_.pop_back();
    }
    // Cleared only after all the steps, because acl steps index into lists_.
    lists_.clear();
}

} // namespace odl
