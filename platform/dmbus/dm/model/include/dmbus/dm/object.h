#ifndef DMBUS_DM_OBJECT_H
#define DMBUS_DM_OBJECT_H

#include <dmbus/dm/types.h>
#include <dmbus/utils/string.h>

DMBUS_BEGIN_DECLS

/* Objects form a tree under the data model's root. A template (attribute
 * object_attr_template) holds the definition of its instances: its
 * parameters (except template_only ones), functions and child objects are
 * copied into every instance, and stay the instances' definition: handlers,
 * validators and access lists set later on the template's parameters,
 * functions and objects act for every instance. Parameters, functions and
 * children added to a template later are added to its existing instances.
 *
 * Every instance has an index (from 1, chosen by the framework and never
 * reused while the template lives) and a key (unique among the template's
 * instances; the index text when none is given). */

/* ---- building (no transaction; for definitions and reply objects) ------- */

/* A child object; attributes are object_attr_t bits (object_attr_template
 * makes a template). The name must be non-empty and hold no '.' or '/'
 * (dmbus_error_invalid_name); a child of that name that exists already
 * fails with dmbus_error_already_exists. */
DMBUS_API object_t* object_addObject(object_t* parent, const char* name, uint32_t attributes);
/* Overwrites the attributes or state; meant for objects that mirror a
 * remote model (reply objects). The template and instance bits cannot be
 * changed this way on a local object. */
DMBUS_API bool object_setAttributes(object_t* obj, uint32_t attributes);
DMBUS_API bool object_setState(object_t* obj, object_state_t state);

/* Instance handlers of a template (one each, NULL removes). On an
 * instance's nested template the handler of the template it was copied
 * from applies when it has none of its own. */
DMBUS_API bool object_setInstanceAddedHandler(object_t* tmpl, object_instanceHandler handler);
DMBUS_API bool object_setInstanceDeletedHandler(object_t* tmpl, object_instanceHandler handler);

/* ---- navigation ----------------------------------------------------------- */

DMBUS_API datamodel_t* object_datamodel(const object_t* obj);
DMBUS_API object_t* object_root(object_t* obj);
/* An instance's parent is its template. NULL for the root. */
DMBUS_API object_t* object_parent(object_t* obj);

/* A relative path from start: names separated by '.' (or '/' with
 * path_attr_slash_separator; one leading and one trailing separator are
 * ignored). Below a template an element names an instance: by key with
 * path_attr_key_notation, otherwise by its decimal index (all digits; no
 * sign, no blank, within uint32). "" gives start. NULL, with
 * dmbus_error_not_found, when nothing matches. Instances that are staged
 * and not committed are not found. The last argument is unused (0). */
DMBUS_API object_t* object_getObject(object_t* start, const char* path, uint32_t pathFlags, int reserved);

/* Children (plain objects and templates), in the order they were added. */
DMBUS_API object_t* object_firstChild(object_t* obj);
DMBUS_API object_t* object_nextSibling(object_t* child);
/* Committed instances of a template in creation order (a staged new
 * instance is skipped; one whose deletion is staged is still there). */
DMBUS_API object_t* object_firstInstance(object_t* tmpl);
DMBUS_API object_t* object_nextInstance(object_t* instance);
DMBUS_API parameter_t* object_firstParameter(object_t* obj);
DMBUS_API parameter_t* object_nextParameter(parameter_t* param);
DMBUS_API function_t* object_firstFunction(object_t* obj);
DMBUS_API function_t* object_nextFunction(function_t* fn);

/* flags 0: a plain object's name or an instance's index as text;
 * path_attr_key_notation: an instance's key. "" for the root. */
DMBUS_API const char* object_name(const object_t* obj, uint32_t pathFlags);
/* The instance's index, 0 for other objects. */
DMBUS_API uint32_t object_index(const object_t* obj);
/* The index the next framework-chosen instance gets. */
DMBUS_API uint32_t object_nextIndex(const object_t* tmpl);
/* The path from the root, without a leading separator ("" for the root),
 * replacing out's text: "A.B.1" (flags 0), "A.B.alice" (1), "A/B/alice" (3). */
DMBUS_API bool object_path(const object_t* obj, string_t* out, uint32_t pathFlags);
/* The same as a heap text the caller frees; NULL on failure. */
DMBUS_API char* object_pathChar(const object_t* obj, uint32_t pathFlags);

DMBUS_API uint32_t object_attributes(const object_t* obj);
DMBUS_API object_state_t object_state(const object_t* obj);
DMBUS_API bool object_isTemplate(const object_t* obj);
DMBUS_API bool object_isInstance(const object_t* obj);
DMBUS_API bool object_isReadOnly(const object_t* obj);
DMBUS_API bool object_hasParameters(const object_t* obj);
DMBUS_API bool object_hasFunctions(const object_t* obj);
DMBUS_API uint32_t object_parameterCount(const object_t* obj);
DMBUS_API uint32_t object_childCount(const object_t* obj);
/* Committed instances, as object_firstInstance walks them. */
DMBUS_API uint32_t object_instanceCount(const object_t* tmpl);

/* ---- parameters through their object ------------------------------------ */

/* NULL, with dmbus_error_not_found, when the object has no such parameter.
 * On a template: the template's parameter, the definition of that
 * parameter of every instance. */
DMBUS_API parameter_t* object_getParameter(object_t* obj, const char* name);
/* The live value (read handler run first); staged values are not seen.
 * NULL when there is no such parameter or its read handler failed. */
DMBUS_API const variant_t* object_parameterValue(object_t* obj, const char* name);
/* The live value as a heap text the caller frees; NULL on failure. */
DMBUS_API char* object_parameterCharValue(object_t* obj, const char* name);

/* Stage a new value, converted to the parameter's type. False, with
 * dmbus_error set (dmbus_error_invalid_value when it does not convert,
 * dmbus_error_not_found for an unknown name), refuses it and leaves what
 * was staged before. Applied by object_commit on the object or above. */
DMBUS_API bool object_parameterSetValue(object_t* obj, const char* name, const variant_t* value);
DMBUS_API bool object_parameterSetCharValue(object_t* obj, const char* name, const char* text);
DMBUS_API bool object_parameterSetStringValue(object_t* obj, const char* name, const string_t* text);
DMBUS_API bool object_parameterSetBoolValue(object_t* obj, const char* name, bool value);
DMBUS_API bool object_parameterSetInt32Value(object_t* obj, const char* name, int32_t value);
DMBUS_API bool object_parameterSetInt64Value(object_t* obj, const char* name, int64_t value);
DMBUS_API bool object_parameterSetUInt32Value(object_t* obj, const char* name, uint32_t value);
DMBUS_API bool object_parameterSetUInt64Value(object_t* obj, const char* name, uint64_t value);

/* ---- transactions --------------------------------------------------------- */

/* Stages a new instance of the template with the index (0: the framework
 * chooses the next one, never a reused one) and key (NULL: the index
 * text). Its parameters hold the defaults; it is in object_state_created
 * until committed. NULL, with dmbus_error set: not a template
 * (dmbus_error_not_template), an index or key in use
 * (dmbus_error_already_exists), no index left (dmbus_error_out_of_range). */
DMBUS_API object_t* object_createInstance(object_t* tmpl, uint32_t index, const char* key);
/* Stages the deletion of an instance (object_state_deleted until the
 * commit); a staged new instance is dropped at once. */
DMBUS_API bool object_delete(object_t* instance);

/* Applies everything staged on the object and below it:
 *  1. validation: each staged parameter's validator runs once (again if
 *     it is staged anew meanwhile); what validators stage in the scope
 *     joins the change. A refusal discards the whole change in the scope
 *     and returns false with dmbus_error set.
 *  2. apply: staged values become live; the change leaves the staging, so
 *     a commit made by a handler below sees only what was staged after.
 *  3. write handlers (instances still object_state_created), then the
 *     instances become ready and their added handlers run, then deleted
 *     handlers run for each deleted instance while it is still readable,
 *     and it is taken out.
 *  4. notify handlers of the data model, one call per change.
 *  5. what the handlers staged in the scope and left uncommitted is
 *     committed the same way (a bounded number of rounds).
 * True when nothing is staged. Commits made by handlers run their own
 * validators. Calling it from a validator fails (dmbus_error_transaction). */
DMBUS_API bool object_commit(object_t* obj);
/* Discards what is staged on the object and below: values, new instances,
 * deletions. */
DMBUS_API bool object_rollback(object_t* obj);

/* ---- access lists ------------------------------------------------------- */
/* An object without entries of its own uses its parent's (recursively; an
 * instance's parent is its template, an instance's copied child object
 * first uses the entries of the template-side object it was copied from).
 * uid 0 may do everything. An entry matches a caller when its id is
 * ACL_EVERYBODY, equals the uid, or (acl_group_id) names a group the
 * data model's group resolver puts the uid in; the rights of all matching
 * entries add up. */

/* Sets the flags of the entry with this id (and the same group bit),
 * adding it when missing. An entry without rights grants nothing and still
 * makes the list the object's own (no inheritance from the parent). */
DMBUS_API bool object_aclSet(object_t* obj, uint32_t id, uint32_t flags);
/* Appends an entry. */
DMBUS_API bool object_aclAdd(object_t* obj, uint32_t id, uint32_t flags);
DMBUS_API bool object_aclClear(object_t* obj);
/* The object's own entries (NULL with count 0 when none). */
DMBUS_API const acl_entry_t* object_aclEntries(const object_t* obj, size_t* count);

/* acl_read; false for a NULL object. */
DMBUS_API bool object_canRead(const object_t* obj, uint32_t uid);
/* acl_write. */
DMBUS_API bool object_canWrite(const object_t* obj, uint32_t uid);
/* The rights (acl_flags_t bits without acl_group_id) uid has on the object. */
DMBUS_API uint32_t object_rights(const object_t* obj, uint32_t uid);
/* On the named parameter: see it (acl_read), see its value (acl_read and
 * acl_read_value), change it (acl_write). False for an unknown name. */
DMBUS_API bool object_parameterCanRead(object_t* obj, const char* param, uint32_t uid);
DMBUS_API bool object_parameterCanReadValue(object_t* obj, const char* param, uint32_t uid);
DMBUS_API bool object_parameterCanWrite(object_t* obj, const char* param, uint32_t uid);

DMBUS_END_DECLS

#endif
