// Inner layout of the data model, shared by the dm sources only.
#ifndef DMBUS_DM_MODEL_H
#define DMBUS_DM_MODEL_H

#include <dmbus/dm/dm.h>
#include <dmbus/utils/error.h>

#include "index.h"

#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

using acl_list = std::vector<acl_entry_t>;

struct _param_validator_t {
    parameter_validateHandler fn = nullptr;
    void* data = nullptr;
    parameter_t* owner = nullptr;
};

// What few parameters need: a staged value, handlers, a validator, rights
// of their own. Made on first use and kept, so that a model of many plain
// parameters stays small.
struct param_extra {
    llist_iterator_t stage{}; // in the model's staged parameters while staged
    parameter_t* param = nullptr;
    variant_t modified{};
    bool validated = false;
    param_validator_t* validator = nullptr;
    parameter_readHandler read = nullptr;
    parameter_writeHandler write = nullptr;
    acl_list acl;
};

// A parameter's list link: a base, for the reason object_links is one.
struct param_links {
    llist_iterator_t it{}; // in the owner's parameters
};

struct _parameter_t : param_links {
    object_t* owner = nullptr;
    uint64_t seq = 0;           // its place in the owner's list: later ones have higher numbers
    parameter_t* def = nullptr; // the template-side parameter it was copied from
    std::string name;
    uint32_t attrs = 0;
    // Narrow fields: the setters take only the enumerators in range.
    parameter_type_t type : 8 = parameter_type_unknown;
    parameter_state_t state : 8 = parameter_state_ready;
    bool staged : 1 = false;
    uint32_t inWrite : 14 = 0; // write handlers running on it (they may nest)
    variant_t value{};
    std::unique_ptr<param_extra> ext;

    // May throw std::bad_alloc.
    param_extra& extra();
    param_validator_t* validator() const { return ext ? ext->validator : nullptr; }
    parameter_readHandler readHandler() const { return ext ? ext->read : nullptr; }
    parameter_writeHandler writeHandler() const { return ext ? ext->write : nullptr; }
    // The rights list of its own; empty when it has none.
    const acl_list& acl() const;
};

struct _function_argument_t {
    function_t* fn = nullptr;
    size_t pos = 0;
    std::string name;
    argument_type_t type = argument_type_unknown;
    uint32_t attrs = argument_attr_in;
};

struct _function_t {
    llist_iterator_t it{};
    object_t* owner = nullptr;
    function_t* def = nullptr; // copies take their arguments from the origin
    std::string name;
    function_type_t type = function_type_void;
    function_handler handler = nullptr;
    std::vector<std::unique_ptr<function_argument_t>> args;
    acl_list acl;
};

struct template_data {
    llist_t instances{};
    uint64_t nextIndex = 1;
    dm::Index<object_t, dm::ByKey> byKey;
    dm::Index<object_t, dm::ByIndex> byIndex;
    object_instanceHandler added = nullptr;
    object_instanceHandler deleted = nullptr;
};

// The tables of an object whose lists grew past a few entries; most
// objects (instances of small templates) never need them.
struct object_indexes {
    dm::NameIndex<object_t> children;
    dm::NameIndex<parameter_t> params;
    dm::NameIndex<function_t> functions;
};

// What few objects need: copies made of them (a template's instances, the
// children of its definition), tables of long lists, rights of their own.
struct object_extra {
    llist_t copies{};
    std::unique_ptr<object_indexes> indexes; // made when a list grows past a few entries
    acl_list acl;
};

// An object's list links. object_t holds C++ members that make it no
// standard-layout type, where offsetof is not defined; its links base is
// one, so an object is found from a link through it.
struct object_links {
    llist_iterator_t it{};       // in the parent's children or the template's instances
    llist_iterator_t stage{};    // in the model's staged objects (new or deleted instance)
    llist_iterator_t copyLink{}; // in def's copies
};

struct _object_t : object_links {
    datamodel_t* dm = nullptr;
    object_t* parent = nullptr;
    object_t* def = nullptr;     // the definition-side object it was copied from
    std::string name;            // an instance's index text
    std::string key;
    uint32_t index = 0;
    uint32_t attrs = 0;
    // Narrow fields: the setter takes only the enumerators in range.
    object_state_t state : 8 = object_state_ready;
    bool dead : 1 = false;
    bool deletePending : 1 = false;
    // Made by a commit whose subscribers have not heard of it yet.
    bool unannounced : 1 = false;
    uint32_t stagedCount = 0;
    llist_t children{};
    llist_t params{};
    llist_t functions{};
    uint64_t paramSeq = 0;
    std::unique_ptr<template_data> tmpl;
    std::unique_ptr<object_extra> ext;

    // May throw std::bad_alloc.
    object_extra& extra();
    object_indexes* indexes() const { return ext ? ext->indexes.get() : nullptr; }
    // Empty lists when the object has none.
    const llist_t& copies() const;
    const llist_t& instances() const;
    const acl_list& acl() const;
};

struct _datamodel_t {
    object_t* root = nullptr;
    bool hasNamespace = false;
    std::string ns;
    std::vector<datamodel_notifyHandler> notify;
    datamodel_groupResolver resolver = nullptr;
    void* resolverData = nullptr;
    void* userData = nullptr;
    llist_t stagedParams{};
    llist_t stagedObjects{};
    int commitDepth = 0;
    // Objects, instances, parameters, functions and arguments made so far
    // (never counts down): what a load built is the difference.
    uint64_t made = 0;
    int validating = 0;
    std::vector<object_t*> graveyard;
    // Runs first in datamodel_destroy: set by the definition layer, whose
    // plug-ins clean up while the model they serve is still whole.
    void (*beforeDestroy)(datamodel_t* dm) = nullptr;
    // Runs after a load (the outermost, when plug-ins load more) stood: set
    // by the bus context, which announces the top-level objects it made.
    void (*afterLoad)(void* data) = nullptr;
    void* afterLoadData = nullptr;
};

namespace dm {

// Short lists are walked: a few compares cost less than a table beside every
// small object. A list's table is built when it grows past this many.
constexpr size_t walkedUpTo = 8;

inline object_t* objectOf(llist_iterator_t* it)
{
    return it ? static_cast<object_t*>(llist_item_data(it, object_links, it)) : nullptr;
}
inline object_t* stagedObjectOf(llist_iterator_t* it)
{
    return it ? static_cast<object_t*>(llist_item_data(it, object_links, stage)) : nullptr;
}
inline object_t* copyOf(llist_iterator_t* it)
{
    return it ? static_cast<object_t*>(llist_item_data(it, object_links, copyLink)) : nullptr;
}
inline parameter_t* paramOf(llist_iterator_t* it)
{
    return it ? static_cast<parameter_t*>(llist_item_data(it, param_links, it)) : nullptr;
}
inline parameter_t* stagedParamOf(llist_iterator_t* it) { return it ? llist_item_data(it, param_extra, stage)->param : nullptr; }
inline function_t* functionOf(llist_iterator_t* it) { return it ? llist_item_data(it, function_t, it) : nullptr; }
// The item a list of T links through its `it`.
template <typename T> T* itemOf(llist_iterator_t* it);
template <> inline object_t* itemOf<object_t>(llist_iterator_t* it) { return objectOf(it); }
template <> inline parameter_t* itemOf<parameter_t>(llist_iterator_t* it) { return paramOf(it); }
template <> inline function_t* itemOf<function_t>(llist_iterator_t* it) { return functionOf(it); }

inline bool fail(dmbus_error_t code)
{
    dmbus_error = code;
    return false;
}

bool validName(const char* name);
object_t* newObject(datamodel_t* dm, object_t* parent, const char* name, uint32_t attrs);
void destroyObject(object_t* obj);
void destroyParameter(parameter_t* param);
// Takes an instance out of its template; freed now or, during a commit, at its end.
void retire(object_t* obj);
// False when the object or an ancestor was taken out.
bool alive(const object_t* obj);
// The index the framework gives the template's next instance: the counter,
// past the indexes in use, back to 1 after the last one; 0 when every index
// is taken.
uint32_t freeIndex(const template_data& t);
bool inScope(const object_t* scope, const object_t* obj);
// Inside a template's definition (not an instance's own subtree).
bool inDefinition(const object_t* obj);
// Look-ups by name through the object's indexes.
object_t* findChild(const object_t* obj, std::string_view name);
parameter_t* findParameter(const object_t* obj, std::string_view name);
function_t* findFunction(const object_t* obj, std::string_view name);
// Appends to the object's list and index; false (nothing linked) when the
// name is taken. May throw std::bad_alloc.
bool linkChild(object_t* parent, object_t* child);
bool linkParameter(object_t* owner, parameter_t* param);
// The same for a name already looked up and found free.
void appendChild(object_t* parent, object_t* child);
void appendParameter(object_t* owner, parameter_t* param);
bool linkFunction(object_t* owner, function_t* fn);
void destroyFunction(function_t* fn);
// Copies of definitions into an instance (and into copies made earlier).
bool instantiate(object_t* copy, object_t* def);
parameter_t* copyParameter(object_t* owner, parameter_t* def);
function_t* copyFunction(object_t* owner, function_t* def);
object_t* copyObject(object_t* parent, object_t* def);
void propagateObject(object_t* def, object_t* child);
void propagateParameter(object_t* def, parameter_t* param);
void propagateFunction(object_t* def, function_t* fn);

// Moves src into dst (whose value is released); src is left untyped.
void moveVariant(variant_t* dst, variant_t* src);
bool convertValue(variant_t* out, const variant_t* in, parameter_type_t type);
// convertValue, moving *in (left unknown) when it is of the type already.
bool takeValue(variant_t* out, variant_t* in, parameter_type_t type);
bool stageValue(parameter_t* param, const variant_t* value);
// As parameter_writeValue, but a value already of the parameter's type is
// taken over (*value left unknown) instead of copied: a large value set over
// the bus is not copied only for the request to free it.
bool writeValueTaking(parameter_t* param, uint32_t uid, variant_t* value);
// A notification value that takes *value over (left unknown) instead of
// copying it: a large old value is not copied only to be freed.
notification_parameter_t* notificationValueTaking(const char* name, variant_t* value);
void unstage(parameter_t* param);
// Runs the read handler when one applies; false when it failed.
bool refresh(parameter_t* param);

uint32_t rights(const acl_list* list, const datamodel_t* dm, uint32_t uid);
const acl_list* objectAcl(const object_t* obj);
const acl_list* parameterAcl(const parameter_t* param);
const acl_list* functionAcl(const function_t* fn);
bool aclSet(acl_list& list, uint32_t id, uint32_t flags);
bool aclAdd(acl_list& list, uint32_t id, uint32_t flags);

void freeGraveyard(datamodel_t* dm);

} // namespace dm

// Catches what must not cross the C boundary.
template <typename R, typename F> R guarded(R failure, F&& f)
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        dmbus_error = dmbus_error_no_memory;
    } catch (...) {
        dmbus_error = dmbus_error_common;
    }
    return failure;
}

#endif
