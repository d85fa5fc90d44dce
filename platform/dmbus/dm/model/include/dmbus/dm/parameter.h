#ifndef DMBUS_DM_PARAMETER_H
#define DMBUS_DM_PARAMETER_H

#include <dmbus/dm/types.h>

DMBUS_BEGIN_DECLS

/* ---- building -------------------------------------------------------------- */

/* A parameter of the object, after the ones it has (order kept). attributes
 * are parameter_attr_t bits. Its value starts as the empty value of the
 * type. Name rules as for objects; an existing name fails with
 * dmbus_error_already_exists. Added to a template, it appears on every
 * existing instance too (unless template_only). */
DMBUS_API parameter_t* object_addParameter(object_t* obj, const char* name, parameter_type_t type,
                                           uint32_t attributes);
/* Sets the live value at once, converted to the type: no transaction, no
 * validator, handler or notification. For building a model (definition
 * defaults, reply objects). On a template's parameter it is the default
 * new instances start with. dmbus_error_invalid_value when it does not
 * convert. */
DMBUS_API bool parameter_setInitialValue(parameter_t* param, const variant_t* value);
DMBUS_API bool parameter_setAttributes(parameter_t* param, uint32_t attributes);
/* For reply objects that mirror a remote state. */
DMBUS_API bool parameter_setState(parameter_t* param, parameter_state_t state);

/* ---- accessors ------------------------------------------------------------- */

DMBUS_API const char* parameter_name(const parameter_t* param);
DMBUS_API parameter_type_t parameter_type(const parameter_t* param);
DMBUS_API uint32_t parameter_attributes(const parameter_t* param);
DMBUS_API parameter_state_t parameter_state(const parameter_t* param);
DMBUS_API bool parameter_isReadOnly(const parameter_t* param);
/* The object the parameter belongs to (an instance's parameter: the instance). */
DMBUS_API object_t* parameter_owner(const parameter_t* param);
/* The template's parameter an instance's parameter was made from; NULL otherwise. */
DMBUS_API parameter_t* parameter_definition(const parameter_t* param);
/* True when a comes before b in their object's walk (object_firstParameter
 * on); false for parameters of different objects. */
DMBUS_API bool parameter_isBefore(const parameter_t* a, const parameter_t* b);
/* The variant type values of a parameter type hold (reference: string). */
DMBUS_API variant_type_t parameter_variantType(parameter_type_t type);

/* The live value, after the read handler (its own or its definition's)
 * filled it; inside the parameter's write handler the new value as
 * applied, without the read handler. NULL when the read handler fails
 * (dmbus_error_handler_failed). */
DMBUS_API variant_t* parameter_getValue(parameter_t* param);
/* The staged value while one is staged, else the live value itself (no
 * read handler). Validators may rewrite it in place. */
DMBUS_API variant_t* parameter_getModifiedValue(parameter_t* param);
DMBUS_API bool parameter_isModified(const parameter_t* param);

/* Stage a new value (converted; see object_parameterSetValue). */
DMBUS_API bool parameter_setValue(parameter_t* param, const variant_t* value);
DMBUS_API bool parameter_setCharValue(parameter_t* param, const char* text);

/* ---- handlers -------------------------------------------------------------
 * Set on a template's parameter they act for that parameter of every
 * instance, unless the instance's parameter has its own. */

/* NULL when out of memory. Owned by the parameter it is set on. */
DMBUS_API param_validator_t* param_validator_create_custom(parameter_validateHandler fn, void* data);
/* Only for a validator that was never set on a parameter. */
DMBUS_API void param_validator_destroy(param_validator_t* validator);
/* Takes ownership (the previous validator is destroyed); NULL removes.
 * A validator already set on another parameter is refused. */
DMBUS_API bool parameter_setValidator(parameter_t* param, param_validator_t* validator);
DMBUS_API param_validator_t* parameter_validator(const parameter_t* param);
DMBUS_API bool parameter_setReadHandler(parameter_t* param, parameter_readHandler handler);
DMBUS_API bool parameter_setWriteHandler(parameter_t* param, parameter_writeHandler handler);
DMBUS_API parameter_readHandler parameter_getReadHandler(const parameter_t* param);
DMBUS_API parameter_writeHandler parameter_getWriteHandler(const parameter_t* param);

/* ---- access lists (same rules as objects; a parameter without entries uses
 * its definition's, then its owner's) ---------------------------------------- */
DMBUS_API bool parameter_aclSet(parameter_t* param, uint32_t id, uint32_t flags);
DMBUS_API bool parameter_aclAdd(parameter_t* param, uint32_t id, uint32_t flags);
DMBUS_API bool parameter_aclClear(parameter_t* param);
DMBUS_API const acl_entry_t* parameter_aclEntries(const parameter_t* param, size_t* count);
DMBUS_API uint32_t parameter_rights(const parameter_t* param, uint32_t uid);
DMBUS_API bool parameter_canRead(const parameter_t* param, uint32_t uid);
/* acl_read and acl_read_value both. */
DMBUS_API bool parameter_canReadValue(const parameter_t* param, uint32_t uid);
DMBUS_API bool parameter_canWrite(const parameter_t* param, uint32_t uid);

/* The read path of the bus: when uid may see the parameter and its value,
 * runs the read handler and copies the value into out (initialized by the
 * caller). dmbus_error_access_denied otherwise. */
DMBUS_API bool parameter_readValue(parameter_t* param, uint32_t uid, variant_t* out);
/* The write path of the bus: stages the value when uid may write the
 * parameter and it is not read-only (dmbus_error_access_denied,
 * dmbus_error_read_only). */
DMBUS_API bool parameter_writeValue(parameter_t* param, uint32_t uid, const variant_t* value);

DMBUS_END_DECLS

#endif
