#ifndef DMBUS_DM_TYPES_H
#define DMBUS_DM_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <dmbus/utils/api.h>
#include <dmbus/utils/llist.h>
#include <dmbus/utils/variant.h>

DMBUS_BEGIN_DECLS

/* The data model's handles; all opaque. */
typedef struct _datamodel_t datamodel_t;
typedef struct _object_t object_t;
typedef struct _parameter_t parameter_t;
typedef struct _function_t function_t;
typedef struct _function_argument_t function_argument_t;
typedef struct _param_validator_t param_validator_t;
typedef struct _notification_t notification_t;
typedef struct _notification_parameter_t notification_parameter_t;
/* Made by the bus layer for each call of a function. */
typedef struct _function_call_t function_call_t;

/* Path flags of object_getObject, object_name, object_path, object_pathChar. */
typedef enum _path_attr_t {
    path_attr_index_notation = 0x0,   /* instances by decimal index, '.' between names */
    path_attr_key_notation = 0x1,     /* instances by key */
    path_attr_slash_separator = 0x2,  /* '/' between names instead of '.' */
} path_attr_t;

/* object_attributes bits. */
typedef enum _object_attr_t {
    object_attr_read_only = 0x1,
    object_attr_template = 0x2,
    object_attr_accept_parameters = 0x4,
    object_attr_instance = 0x100,
    object_attr_executing_func = 0x200,
    object_attr_subtree_changed = 0x400,
    object_attr_remote = 0x800,
} object_attr_t;

typedef enum _object_state_t {
    object_state_invalid = 0,
    object_state_created = 1,   /* an instance staged and not yet committed */
    object_state_ready = 2,
    object_state_modified = 3,  /* values staged on it */
    object_state_validated = 4,
    object_state_deleted = 5,   /* deletion staged, or deleted */
} object_state_t;

/* Not the variant numbering: 11 and 12 differ. */
typedef enum _parameter_type_t {
    parameter_type_unknown = 0,
    parameter_type_string = 1,
    parameter_type_int8 = 2,
    parameter_type_int16 = 3,
    parameter_type_int32 = 4,
    parameter_type_int64 = 5,
    parameter_type_uint8 = 6,
    parameter_type_uint16 = 7,
    parameter_type_uint32 = 8,
    parameter_type_uint64 = 9,
    parameter_type_bool = 10,
    parameter_type_date_time = 11,
    parameter_type_reference = 12,  /* a path text */
} parameter_type_t;

typedef enum _parameter_attr_t {
    parameter_attr_read_only = 0x1,     /* for bus clients; local calls may still set it */
    parameter_attr_persistent = 0x2,    /* written by the configuration save */
    parameter_attr_template_only = 0x8, /* exists on the template, not on its instances */
    parameter_attr_volatile = 0x10,     /* no value of its own (read handler) */
} parameter_attr_t;

typedef enum _parameter_state_t {
    parameter_state_invalid = 0,
    parameter_state_created = 1,          /* belongs to an instance not yet committed */
    parameter_state_ready = 2,
    parameter_state_modified = 3,         /* a new value is staged */
    parameter_state_validated = 4,        /* the staged value passed its validator */
    parameter_state_deleted = 5,
    parameter_state_validate_created = 6, /* staged on a created instance and validated */
} parameter_state_t;

/* Access-list flags. */
typedef enum _acl_flags_t {
    acl_read_value = 0x1,
    acl_execute = 0x1,
    acl_read = 0x2,
    acl_write = 0x4,
    acl_group_id = 0x1000, /* the entry's id is a group id */
} acl_flags_t;

#define ACL_EVERYBODY 0xFFFFFFFFu

typedef struct _acl_entry_t {
    uint32_t id;    /* user id, group id (acl_group_id) or ACL_EVERYBODY */
    uint32_t flags; /* acl_flags_t bits */
} acl_entry_t;

typedef enum _argument_type_t {
    argument_type_unknown = 0,
    argument_type_string = 1,
    argument_type_int8 = 2,
    argument_type_int16 = 3,
    argument_type_int32 = 4,
    argument_type_int64 = 5,
    argument_type_uint8 = 6,
    argument_type_uint16 = 7,
    argument_type_uint32 = 8,
    argument_type_uint64 = 9,
    argument_type_bool = 10,
    argument_type_date_time = 11,
    argument_type_list = 12,
    argument_type_file_descriptor = 13,
    argument_type_byte_array = 14,
    argument_type_custom = 15,   /* a map */
    argument_type_variant = 16,
} argument_type_t;

/* A function's return type; same numbering as argument_type_t. */
typedef enum _function_type_t {
    function_type_void = 0,
    function_type_string = 1,
    function_type_int8 = 2,
    function_type_int16 = 3,
    function_type_int32 = 4,
    function_type_int64 = 5,
    function_type_uint8 = 6,
    function_type_uint16 = 7,
    function_type_uint32 = 8,
    function_type_uint64 = 9,
    function_type_bool = 10,
    function_type_date_time = 11,
    function_type_list = 12,
    function_type_file_descriptor = 13,
    function_type_byte_array = 14,
    function_type_custom = 15,
    function_type_variant = 16,
} function_type_t;

typedef enum _argument_attr_t {
    argument_attr_in = 0x1,
    argument_attr_out = 0x2,
} argument_attr_t;

typedef enum _function_exec_state_t {
    function_exec_done = 0,
    function_exec_executing = 1, /* the reply comes later */
    function_exec_error = 2,
} function_exec_state_t;

/* A named argument value; items of an argument_value_list_t. */
typedef struct _argument_value_t {
    llist_iterator_t it;
    char* name;      /* never NULL; "" for a positional value */
    variant_t value;
} argument_value_t;

/* Initialize with llist_initialize; empty with argument_valueClear. */
typedef llist_t argument_value_list_t;

/* ---- handler forms ------------------------------------------------------ */

/* Runs at every commit for every change (obj is the owner of a changed
 * parameter, or an added or deleted instance with param NULL). The result
 * is not used: the change has been made. */
typedef bool (*datamodel_notifyHandler)(datamodel_t* dm, object_t* obj, parameter_t* param,
                                        notification_t* notification);
/* Sees the staged value through parameter_getModifiedValue and may rewrite
 * it or stage values of other parameters; false refuses the whole change. */
typedef bool (*parameter_validateHandler)(parameter_t* param, void* validationData);
/* Fills value (the parameter's own value slot) whenever it is read. */
typedef bool (*parameter_readHandler)(parameter_t* param, variant_t* value);
/* After the value changed; parameter_getValue gives the new value. */
typedef void (*parameter_writeHandler)(parameter_t* param, const variant_t* oldValue);
/* Instance added / deleted, on a template. An added handler that returns
 * false takes the instance out again; a deleted handler that returns false
 * keeps it. Both make the commit report dmbus_error_handler_failed. */
typedef bool (*object_instanceHandler)(object_t* tmpl, object_t* instance);
/* The implementation of a bus function. */
typedef function_exec_state_t (*function_handler)(function_call_t* fcall, argument_value_list_t* args,
                                                  variant_t* retval);
/* Is uid a member of group gid? Installed per data model for acl_group_id entries. */
typedef bool (*datamodel_groupResolver)(uint32_t uid, uint32_t gid, void* data);

DMBUS_END_DECLS

#endif
