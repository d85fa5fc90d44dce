#ifndef DMBUS_DM_NOTIFICATION_H
#define DMBUS_DM_NOTIFICATION_H

#include <dmbus/dm/types.h>

DMBUS_BEGIN_DECLS

typedef enum _notification_type_t {
    notify_value_changed = 1,      /* path: owner; name: parameter; "oldValue", "newValue" */
    notify_object_added = 2,       /* path: the instance; name: its key; "Index", "Key" */
    notify_object_deleted = 3,     /* as added */
    notify_application_started = 10,
    notify_application_stopping = 11,
    notify_application_change_setting = 12,
    /* The system bus's answer to type 10, to its sender alone: name: the
     * application; "Accepted" per object it now serves, "Refused" per
     * object it does not, each followed by "Owner": the application that
     * serves it ("" when the bus takes no objects from that user). */
    notify_application_verdict = 13,
    notify_object_update = 20,
    notify_custom = 100,           /* first custom type */
    notify_dbus_signal = 101,
} notification_type_t;

/* No name, no path, no parameters. NULL on failure. */
DMBUS_API notification_t* notification_create(uint32_t type);
/* Types 10 and 11 named after the application. */
DMBUS_API notification_t* notification_createApplicationStarted(const char* appName);
DMBUS_API notification_t* notification_createApplicationStopping(const char* appName);
/* A deep copy. */
DMBUS_API notification_t* notification_copy(const notification_t* n);
DMBUS_API void notification_destroy(notification_t* n);

DMBUS_API bool notification_setName(notification_t* n, const char* name);
DMBUS_API bool notification_setObjectPath(notification_t* n, const char* path);
DMBUS_API uint32_t notification_type(const notification_t* n);
/* "" when not set (NULL only for a NULL notification). */
DMBUS_API const char* notification_name(const notification_t* n);
DMBUS_API const char* notification_objectPath(const notification_t* n);

/* Parameters, in insertion order. */
DMBUS_API notification_parameter_t* notification_parameter_create(const char* name, const char* textValue);
/* Keeps its own copy of the value. */
DMBUS_API notification_parameter_t* notification_parameter_createVariant(const char* name, const variant_t* value);
/* For a parameter not added to a notification. */
DMBUS_API void notification_parameter_destroy(notification_parameter_t* param);
/* Takes ownership. */
DMBUS_API bool notification_addParameter(notification_t* n, notification_parameter_t* param);
DMBUS_API notification_parameter_t* notification_firstParameter(const notification_t* n);
DMBUS_API notification_parameter_t* notification_nextParameter(const notification_parameter_t* param);
/* The first parameter of that name, NULL when none. */
DMBUS_API notification_parameter_t* notification_getParameter(const notification_t* n, const char* name);
DMBUS_API const char* notification_parameter_name(const notification_parameter_t* param);
/* Heap text of the value, freed by the caller; NULL when it has none. */
DMBUS_API char* notification_parameter_value(const notification_parameter_t* param);
/* The value itself, modifiable. */
DMBUS_API variant_t* notification_parameter_variant(notification_parameter_t* param);

DMBUS_END_DECLS

#endif
