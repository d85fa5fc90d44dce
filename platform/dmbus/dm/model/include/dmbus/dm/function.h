#ifndef DMBUS_DM_FUNCTION_H
#define DMBUS_DM_FUNCTION_H

#include <dmbus/dm/types.h>

DMBUS_BEGIN_DECLS

/* ---- functions ------------------------------------------------------------- */

/* A function of the object, after the ones it has. handler may be NULL
 * and bound later. On a template it is also every instance's function. */
DMBUS_API function_t* object_addFunction(object_t* obj, const char* name, function_type_t type,
                                         function_handler handler);
/* NULL (dmbus_error_not_found) when the object has no such function. */
DMBUS_API function_t* object_getFunction(object_t* obj, const char* name);
DMBUS_API bool function_setHandler(function_t* fn, function_handler handler);
/* Its own handler, or that of the template's function it was copied from. */
DMBUS_API function_handler function_getHandler(const function_t* fn);
DMBUS_API const char* function_name(const function_t* fn);
DMBUS_API function_type_t function_type(const function_t* fn);
DMBUS_API object_t* function_owner(const function_t* fn);

/* Arguments in declaration order. attributes: argument_attr_t bits (0 is
 * taken as argument_attr_in). */
DMBUS_API function_argument_t* function_addArgument(function_t* fn, const char* name, argument_type_t type,
                                                    uint32_t attributes);
DMBUS_API function_argument_t* function_firstArgument(const function_t* fn);
DMBUS_API function_argument_t* function_nextArgument(const function_argument_t* arg);
DMBUS_API const char* function_argumentName(const function_argument_t* arg);
DMBUS_API argument_type_t function_argumentType(const function_argument_t* arg);
DMBUS_API uint32_t function_argumentAttributes(const function_argument_t* arg);

/* Access lists: a function without entries uses its definition's, then its
 * owner object's. Calling needs acl_execute. */
DMBUS_API bool function_aclSet(function_t* fn, uint32_t id, uint32_t flags);
DMBUS_API bool function_aclAdd(function_t* fn, uint32_t id, uint32_t flags);
DMBUS_API const acl_entry_t* function_aclEntries(const function_t* fn, size_t* count);
DMBUS_API bool function_canExecute(const function_t* fn, uint32_t uid);

/* Names the positional (unnamed) values of args with the function's
 * in-argument names in declaration order, skipping names that a named
 * value already uses. False (dmbus_error_invalid_argument) when there are
 * more positional values than names left; nothing is renamed then. */
DMBUS_API bool function_nameArguments(const function_t* fn, argument_value_list_t* args);

/* ---- argument values ------------------------------------------------------ */

/* A new, unlinked, untyped named value ("" for NULL). */
DMBUS_API argument_value_t* argument_valueCreate(const char* name);
/* Unlinks (when linked) and frees it. */
DMBUS_API void argument_valueDestroy(argument_value_t* value);
DMBUS_API variant_t* argument_value(argument_value_t* value);
DMBUS_API const char* argument_valueName(const argument_value_t* value);
DMBUS_API bool argument_valueSetName(argument_value_t* value, const char* name);
/* The list takes ownership (a value linked elsewhere moves). */
DMBUS_API bool argument_valueAppend(argument_value_list_t* list, argument_value_t* value);
/* Destroys every value; the list stays usable. */
DMBUS_API void argument_valueClear(argument_value_list_t* list);
DMBUS_API argument_value_t* argument_valueFirstArgument(const argument_value_list_t* list);
DMBUS_API argument_value_t* argument_valueNextArgument(const argument_value_t* value);
/* Unlinks the first value; the caller destroys it. */
DMBUS_API argument_value_t* argument_valueTakeArgumentFirst(argument_value_list_t* list);

/* Takes (unlinks) the first value of that name; the caller destroys it.
 * False (dmbus_error_missing_argument) when absent. attributes (the
 * request's) are not needed: positional values are named before a
 * function runs. */
DMBUS_API bool argument_get(argument_value_t** out, argument_value_list_t* list, uint32_t attributes,
                            const char* name);
/* Takes the value and gives it as a heap text; when absent, a copy of def.
 * False when absent and def is NULL, or the value has no text form. */
DMBUS_API bool argument_getChar(char** out, argument_value_list_t* list, uint32_t attributes, const char* name,
                                const char* def);
/* Takes the value as a boolean; def when absent. False when it does not
 * convert (out untouched). */
DMBUS_API bool argument_getBool(bool* out, argument_value_list_t* list, uint32_t attributes, const char* name,
                                bool def);

DMBUS_END_DECLS

#endif
