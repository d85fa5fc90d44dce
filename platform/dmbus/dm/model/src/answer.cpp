// Models of decoded answers and the pieces they are made of, kept for the
// next answer (one thread, as the loop that decodes them).
#include "answer.h"

#include <charconv>
#include <cstring>
#include <type_traits>

namespace {

// At most this many of each wait; the rest go back to the heap.
constexpr size_t keptModels = 8;
constexpr size_t keptObjects = 64;
constexpr size_t keptTemplates = 16;
constexpr size_t keptParameters = 512;
// A text's room (a value, a name, a key) is kept up to this size, and a
// table's up to this many entries: a large answer's is not held.
constexpr size_t keptText = 256;
constexpr size_t keptEntries = 64;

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
Waiting<object_t> templates; // with their template data, emptied
Waiting<parameter_t> parameters;
datamodel_t* models[keptModels];
size_t modelCount = 0;

// The fields of an aggregate: how many initializers it takes.
struct AnyField {
    template <typename U> operator U() const;
};
template <typename T, typename... F> consteval size_t fieldCount()
{
    if constexpr (requires { T{F{}..., AnyField{}}; })
        return fieldCount<T, F..., AnyField>();
    else
        return sizeof...(F);
}

// Which fields make a piece other than an answer makes it is said by hand
// below (plainObject, plainModel, keepParameter), and so is what a kept
// piece starts the next answer with (resetObject, keepContents,
// answerParameter, answerInstance): a field added to these types must be
// placed there first, then counted here.
static_assert(std::is_aggregate_v<object_t> && fieldCount<object_links>() == 3 && fieldCount<object_t>() == 19 &&
                  fieldCount<object_extra>() == 3 && fieldCount<template_data>() == 6,
              "an object's fields changed: say in answer.cpp whether the new one keeps an object plain and what a "
              "kept object starts with, then count it here");
static_assert(std::is_aggregate_v<parameter_t> && fieldCount<param_links>() == 1 && fieldCount<parameter_t>() == 12,
              "a parameter's fields changed: say in answer.cpp whether the new one keeps a parameter plain and what "
              "a kept parameter starts with, then count it here");
static_assert(std::is_aggregate_v<datamodel_t> && fieldCount<datamodel_t>() == 16,
              "a model's fields changed: say in answer.cpp whether the new one keeps a model plain and what a kept "
              "model starts with, then count it here");

// Made as an answer makes it: nothing but its place, names, flags and plain
// contents. A template holds nothing but its instances (no definitions to
// copy into them, no handlers); an instance is one of such a template, its
// definition its parent. (Looked at for every piece: inline, lists by
// their head.)
inline bool plainObject(const object_t* obj)
{
    if (obj->dead || obj->unannounced || obj->stagedCount || obj->stage.list)
        return false;
    if ((obj->def || obj->copyLink.list) &&
        !((obj->attrs & object_attr_instance) && obj->def == obj->parent && obj->parent->tmpl))
        return false;
    if (const template_data* t = obj->tmpl.get()) {
        if (t->added || t->deleted || obj->params.head || obj->functions.head || obj->children.head)
            return false;
    }
    // A template's copies are its instances, given back with it.
    const object_extra* x = obj->ext.get();
    return !x || (x->acl.empty() && (obj->tmpl || !x->copies.head));
}

bool plainModel(const datamodel_t* dm)
{
    return !dm->beforeDestroy && !dm->afterLoad && dm->notify.empty() && !dm->resolver && !dm->commitDepth &&
           !dm->validating && dm->graveyard.empty() && !dm->stagedParams.head && !dm->stagedObjects.head &&
           plainObject(dm->root);
}

// Values that hold nothing but their bytes: no cleanup, and their empty
// value is all zero.
inline bool bareValue(variant_type_t type)
{
    switch (type) {
    case variant_type_unknown:
    case variant_type_int8:
    case variant_type_int16:
    case variant_type_int32:
    case variant_type_int64:
    case variant_type_uint8:
    case variant_type_uint16:
    case variant_type_uint32:
    case variant_type_uint64:
    case variant_type_bool:
    case variant_type_double:
    case variant_type_date_time:
        return true;
    default:
        return false;
    }
}

// As variant_cleanup and variant_initialize, inline for bare values (and a
// string's empty value, which is no text).
inline void renewValue(variant_t& v, variant_type_t type)
{
    if (!bareValue(v.type))
        variant_cleanup(&v);
    if (bareValue(type) || type == variant_type_string) {
        std::memset(&v.data, 0, sizeof v.data);
        v.type = type;
    } else {
        variant_initialize(&v, type);
    }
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

void keepRoom(std::string& text)
{
    if (text.capacity() > keptText)
        std::string().swap(text);
}

template <typename T, typename KeyOf> void keepRoom(dm::Index<T, KeyOf>& index)
{
    if (index.size() > keptEntries)
        index.clear();
    else
        index.empty();
}

void keepParameter(parameter_t* p)
{
    if (p->ext || p->staged || p->def || parameters.count >= keptParameters) {
        dm::destroyParameter(p);
        return;
    }
    keepRoom(p->name);
    variant_t& v = p->value;
    if (!bareValue(v.type) && (v.type != variant_type_string || !v.data.str || std::strlen(v.data.str) >= keptText))
        variant_cleanup(&v);
    parameters.put(&p->it);
}

// Gives back what obj holds; its tables are emptied whole first, so that
// each piece leaves them without a look-up.
void keepContents(object_t* obj)
{
    if (object_indexes* x = obj->indexes()) {
        keepRoom(x->children);
        keepRoom(x->params);
        keepRoom(x->functions);
    }
    keepRoom(obj->name);
    keepRoom(obj->key);
    if (template_data* t = obj->tmpl.get()) {
        // A plain template: its instances are all its copies.
        keepRoom(t->byKey);
        keepRoom(t->byIndex);
        while (llist_iterator_t* it = t->instances.head) {
            object_t* inst = dm::objectOf(it);
            if (!plainObject(inst) || objects.count >= keptObjects) {
                dm::destroyObject(inst);
                continue;
            }
            takeFirst(t->instances);
            // The copies are in the order the instances are.
            if (inst->copyLink.list == &obj->ext->copies && obj->ext->copies.head == &inst->copyLink)
                takeFirst(obj->ext->copies);
            else
                llist_iterator_take(&inst->copyLink);
            objects.put(it);
            keepContents(inst);
        }
        t->nextIndex = 1;
    }
    while (llist_iterator_t* it = takeFirst(obj->params))
        keepParameter(dm::paramOf(it));
    while (llist_iterator_t* it = obj->functions.head)
        dm::destroyFunction(dm::functionOf(it));
    while (llist_iterator_t* it = obj->children.head) {
        object_t* child = dm::objectOf(it);
        Waiting<object_t>& list = child->tmpl ? templates : objects;
        if (!plainObject(child) || list.count >= (child->tmpl ? keptTemplates : keptObjects)) {
            dm::destroyObject(child);
            continue;
        }
        takeFirst(obj->children);
        // The object first, then its contents: the order they were made in.
        list.put(it);
        keepContents(child);
    }
}

// A name without a separator, eight bytes at a time (the last eight, or
// four, overlap those before).
bool goodName(std::string_view name)
{
    const size_t n = name.size();
    const char* p = name.data();
    auto bad = [](uint64_t w) {
        constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
        const uint64_t dot = w ^ (ones * uint8_t('.')), slash = w ^ (ones * uint8_t('/'));
        return (((dot - ones) & ~dot) | ((slash - ones) & ~slash)) & highs;
    };
    if (n >= 8) {
        uint64_t w;
        for (size_t i = 0; i + 8 < n; i += 8) {
            std::memcpy(&w, p + i, 8);
            if (bad(w))
                return false;
        }
        std::memcpy(&w, p + n - 8, 8);
        return !bad(w);
    }
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        return !bad(uint64_t(a) << 32 | b);
    }
    for (size_t i = 0; i < n; i++)
        if (p[i] == '.' || p[i] == '/')
            return false;
    return n != 0;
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

// A kept object as newObject makes one (a template keeps its emptied
// template data).
void resetObject(object_t* obj, datamodel_t* dm, object_t* parent, std::string_view name, uint32_t attrs)
{
    obj->dm = dm;
    obj->parent = parent;
    obj->def = nullptr;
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
    keepRoom(dm->ns);
    dm->userData = nullptr;
    models[modelCount++] = dm;
}

object_t* dm::answerChild(object_t* parent, std::string_view name, uint32_t attrs)
{
    if (parent->tmpl || !plainObject(parent)) {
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
        object_t* obj = (attrs & object_attr_template ? templates : objects).take();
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
    if (obj->tmpl || !plainObject(obj)) {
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
            if (!(valueComes && vt == variant_type_string && p->value.type == variant_type_string))
                renewValue(p->value, vt);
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

object_t* dm::answerInstance(object_t* tmpl, uint32_t index, std::string_view key)
{
    template_data* t = tmpl->tmpl.get();
    datamodel_t* dm = tmpl->dm;
    if (!t || !index || !plainObject(tmpl) || !dm->notify.empty() || dm->commitDepth || dm->validating) {
        // Definitions to copy, handlers or listeners to run: the whole way.
        std::string idx = std::to_string(index);
        if (object_t* have = object_getObject(tmpl, idx.c_str(), path_attr_index_notation, 0))
            return have;
        std::string text(key);
        object_t* inst = object_createInstance(tmpl, index, text.empty() ? nullptr : text.c_str());
        if (!inst || !object_commit(tmpl))
            return nullptr;
        return inst;
    }
    if (object_t* have = t->byIndex.find(index))
        return have;
    char digits[16];
    const std::string_view indexText(digits, size_t(std::to_chars(digits, digits + sizeof digits, index).ptr - digits));
    if (key.empty())
        key = indexText;
    if (t->byKey.find(key)) {
        fail(dmbus_error_already_exists);
        return nullptr;
    }
    // As object_createInstance and its commit make it, with nothing to copy
    // into it and nobody to tell.
    return guarded<object_t*>(nullptr, [&] {
        llist_t& copies = tmpl->ext ? tmpl->ext->copies : tmpl->extra().copies;
        const uint32_t attrs = object_attr_instance | (tmpl->attrs & object_attr_accept_parameters);
        object_t* obj = objects.take();
        if (obj) {
            resetObject(obj, dm, tmpl, indexText, attrs);
            dm->made++;
        } else {
            obj = newObject(dm, tmpl, std::string(indexText).c_str(), attrs);
        }
        obj->def = tmpl;
        obj->index = index;
        try {
            obj->key.assign(key);
            t->byIndex.insert(obj);
            t->byKey.insert(obj);
        } catch (...) {
            destroyObject(obj); // takes it out of both indexes again
            throw;
        }
        linkLast(t->instances, &obj->it);
        linkLast(copies, &obj->copyLink);
        if (uint64_t(index) + 1 > t->nextIndex)
            t->nextIndex = uint64_t(index) + 1;
        return obj;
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
size_t dm::answerTemplatesWaiting() { return templates.count; }
size_t dm::answerParametersWaiting() { return parameters.count; }
