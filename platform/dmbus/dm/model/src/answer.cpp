// Models of decoded answers and the pieces they are made of, kept for the
// next answer (one thread, as the loop that decodes them).
#include "answer.h"

#include <cstring>

namespace {

// At most this many of each wait; the rest go back to the heap.
constexpr size_t keptModels = 8;
constexpr size_t keptObjects = 64;
constexpr size_t keptParameters = 512;
// A text's room is kept up to this size: a large value's is not held.
constexpr size_t keptText = 256;

// Pieces wait in the order they were given back, which is the order the
// next answer of the same shape makes them in: a parameter gets the room
// of the text it had.
template <typename T> struct Waiting {
    llist_iterator_t* head = nullptr;
    llist_iterator_t* tail = nullptr;
    size_t count = 0;

    void put(llist_iterator_t* it)
    {
        it->next = nullptr;
        it->prev = nullptr;
        it->list = nullptr;
        if (tail)
            tail->next = it;
        else
            head = it;
        tail = it;
        count++;
    }
    T* take()
    {
        llist_iterator_t* it = head;
        if (!it)
            return nullptr;
        head = it->next;
        if (!head)
            tail = nullptr;
        it->next = nullptr;
        count--;
        return dm::itemOf<T>(it);
    }
};

Waiting<object_t> objects;
Waiting<parameter_t> parameters;
datamodel_t* models[keptModels];
size_t modelCount = 0;

// Nothing but its place, names, flags and plain contents: what an answer
// makes.
bool plainObject(const object_t* obj)
{
    if (obj->tmpl || obj->def || obj->dead || obj->stagedCount || obj->stage.list || obj->copyLink.list)
        return false;
    const object_extra* x = obj->ext.get();
    return !x || (x->acl.empty() && llist_isEmpty(&x->copies));
}

bool plainModel(const datamodel_t* dm)
{
    return !dm->beforeDestroy && !dm->afterLoad && dm->notify.empty() && !dm->resolver && !dm->commitDepth &&
           !dm->validating && dm->graveyard.empty() && llist_isEmpty(&dm->stagedParams) &&
           llist_isEmpty(&dm->stagedObjects) && plainObject(dm->root);
}

// The first of a list, taken off it (the lists here are walked from the
// front, one piece after the other).
llist_iterator_t* takeFirst(llist_t& list)
{
    llist_iterator_t* it = list.head;
    if (!it)
        return nullptr;
    list.head = it->next;
    if (list.head)
        list.head->prev = nullptr;
    else
        list.tail = nullptr;
    it->next = it->prev = nullptr;
    it->list = nullptr;
    return it;
}

void keepParameter(parameter_t* p)
{
    if (p->ext || p->staged || p->def || parameters.count >= keptParameters) {
        dm::destroyParameter(p);
        return;
    }
    variant_t& v = p->value;
    if (v.type != variant_type_string || !v.data.str || std::strlen(v.data.str) >= keptText)
        variant_cleanup(&v);
    parameters.put(&p->it);
}

// Gives back what obj holds; its tables are emptied whole first, so that
// each piece leaves them without a look-up.
void keepContents(object_t* obj)
{
    if (object_indexes* x = obj->indexes()) {
        x->children.empty();
        x->params.empty();
        x->functions.empty();
    }
    while (llist_iterator_t* it = takeFirst(obj->params))
        keepParameter(dm::paramOf(it));
    while (llist_iterator_t* it = llist_first(&obj->functions))
        dm::destroyFunction(dm::functionOf(it));
    while (llist_iterator_t* it = obj->children.head) {
        object_t* child = dm::objectOf(it);
        if (!plainObject(child) || objects.count >= keptObjects) {
            dm::destroyObject(child);
            continue;
        }
        takeFirst(obj->children);
        // The object first, then its contents: the order they were made in.
        objects.put(it);
        keepContents(child);
    }
}

bool goodName(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (c == '.' || c == '/')
            return false;
    return true;
}

// Names in one list mostly differ at the end (P1, P2, ...).
bool sameName(const std::string& a, std::string_view b)
{
    return a.size() == b.size() && a.back() == b.back() && std::memcmp(a.data(), b.data(), b.size()) == 0;
}

// The entry of the name in list, through the object's table when it has
// one; else by a walk that counts the entries too (npos: the table).
template <typename T>
T* findCounting(const object_t* obj, dm::NameIndex<T> object_indexes::*which, const llist_t& list,
                std::string_view name, size_t& count)
{
    if (object_indexes* x = obj->indexes(); x && (x->*which).size()) {
        count = std::string_view::npos;
        return (x->*which).find(name);
    }
    count = 0;
    for (llist_iterator_t* it = list.head; it; it = it->next, count++) {
        T* item = dm::itemOf<T>(it);
        if (sameName(item->name, name))
            return item;
    }
    return nullptr;
}

// Appends to a short list directly; a longer one gets its table.
void linkLast(llist_t& list, llist_iterator_t* it)
{
    it->prev = list.tail;
    it->next = nullptr;
    it->list = &list;
    if (list.tail)
        list.tail->next = it;
    else
        list.head = it;
    list.tail = it;
}

void resetObject(object_t* obj, datamodel_t* dm, object_t* parent, std::string_view name, uint32_t attrs)
{
    obj->dm = dm;
    obj->parent = parent;
    obj->name.assign(name);
    obj->key.clear();
    obj->index = 0;
    obj->attrs = attrs;
    obj->state = object_state_ready;
    obj->deletePending = false;
    obj->paramSeq = 0;
}

} // namespace

datamodel_t* dm::takeAnswerModel()
{
    if (modelCount)
        return models[--modelCount];
    return datamodel_create();
}

void dm::giveAnswerModel(datamodel_t* dm)
{
    if (!dm)
        return;
    if (modelCount >= keptModels || !plainModel(dm)) {
        datamodel_destroy(dm);
        return;
    }
    object_t* root = dm->root;
    keepContents(root);
    resetObject(root, dm, nullptr, "", 0);
    dm->hasNamespace = false;
    dm->ns.clear();
    dm->userData = nullptr;
    models[modelCount++] = dm;
}

object_t* dm::answerChild(object_t* parent, std::string_view name, uint32_t attrs)
{
    if (parent->tmpl || (attrs & object_attr_template) || !plainObject(parent)) {
        // Instances by index, copies that get it too: the whole way.
        std::string text(name);
        if (object_t* have = object_getObject(parent, text.c_str(), path_attr_index_notation, 0))
            if (have->parent == parent)
                return have;
        return object_addObject(parent, text.c_str(), attrs);
    }
    if (!goodName(name)) {
        fail(dmbus_error_invalid_name);
        return nullptr;
    }
    size_t count;
    if (object_t* have = findCounting(parent, &object_indexes::children, parent->children, name, count))
        return have;
    return guarded<object_t*>(nullptr, [&] {
        object_t* obj = objects.take();
        if (obj) {
            resetObject(obj, parent->dm, parent, name, attrs);
            parent->dm->made++;
        } else {
            obj = newObject(parent->dm, parent, std::string(name).c_str(), attrs);
        }
        if (count < walkedUpTo) {
            linkLast(parent->children, &obj->it);
            return obj;
        }
        try {
            appendChild(parent, obj);  // its name was looked up above
        } catch (...) {
            destroyObject(obj);
            throw;
        }
        return obj;
    });
}

parameter_t* dm::answerParameter(object_t* obj, std::string_view name, parameter_type_t type, uint32_t attrs,
                                 bool valueComes, bool& made)
{
    made = false;
    if (!plainObject(obj)) {
        // Copies of it get the parameter too: the whole way.
        std::string text(name);
        parameter_t* p = object_addParameter(obj, text.c_str(), type, attrs);
        made = p != nullptr;
        if (!p && dmbus_error == dmbus_error_already_exists)
            p = object_getParameter(obj, text.c_str());
        return p;
    }
    if (!goodName(name)) {
        fail(dmbus_error_invalid_name);
        return nullptr;
    }
    size_t count;
    if (parameter_t* have = findCounting(obj, &object_indexes::params, obj->params, name, count))
        return have;
    return guarded<parameter_t*>(nullptr, [&] {
        variant_type_t vt = parameter_variantType(type);
        parameter_t* p = parameters.take();
        if (p) {
            // A text's room stays for the value about to be read into it.
            if (!(valueComes && vt == variant_type_string && p->value.type == variant_type_string)) {
                variant_cleanup(&p->value);
                variant_initialize(&p->value, vt);
            }
        } else {
            p = new parameter_t;
            variant_initialize(&p->value, vt);
        }
        obj->dm->made++;
        p->owner = obj;
        p->name.assign(name);
        p->type = type;
        p->attrs = attrs;
        p->state = obj->state == object_state_created ? parameter_state_created : parameter_state_ready;
        p->inWrite = 0;
        if (count < walkedUpTo) {
            linkLast(obj->params, &p->it);
            p->seq = ++obj->paramSeq;
        } else {
            try {
                appendParameter(obj, p);
            } catch (...) {
                p->owner = nullptr;
                destroyParameter(p);
                throw;
            }
        }
        made = true;
        return p;
    });
}

bool dm::answerValueRead(parameter_t* param)
{
    // A reference is always checked on its way in, as the usual way does.
    if (param->value.type == parameter_variantType(param->type) && param->value.type != variant_type_reference)
        return true;
    variant_t read = param->value;
    std::memset(&param->value, 0, sizeof param->value);
    variant_initialize(&param->value, parameter_variantType(param->type));
    bool ok = parameter_setInitialValue(param, &read);
    variant_cleanup(&read);
    return ok;
}

size_t dm::answerModelsWaiting() { return modelCount; }
size_t dm::answerObjectsWaiting() { return objects.count; }
size_t dm::answerParametersWaiting() { return parameters.count; }
