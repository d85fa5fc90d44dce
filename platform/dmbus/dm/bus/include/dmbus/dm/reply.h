#ifndef DMBUS_DM_REPLY_H
#define DMBUS_DM_REPLY_H

#include <stdbool.h>
#include <stdint.h>

#include <dmbus/dm/types.h>
#include <dmbus/utils/api.h>
#include <dmbus/utils/variant.h>

DMBUS_BEGIN_DECLS

/* The items a request collects, in arrival order. */
typedef struct _reply_t reply_t;
typedef struct _reply_item_t reply_item_t;

/* The numbering is part of the wire format. */
typedef enum _reply_item_type_t {
    reply_type_invalid = 0,
    reply_type_object = 1,
    reply_type_notification = 2,
    reply_type_error = 3,
    reply_type_function_return = 4,
} reply_item_type_t;

/* A reply of one's own (tests, the router's synthesised answers); a
 * request's reply belongs to the request. */
DMBUS_API reply_t* reply_create(void);
DMBUS_API void reply_destroy(reply_t* reply);
/* Drops every item. */
DMBUS_API void reply_clear(reply_t* reply);
DMBUS_API bool reply_isEmpty(const reply_t* reply);
DMBUS_API uint32_t reply_itemCount(const reply_t* reply);

DMBUS_API reply_item_t* reply_firstItem(const reply_t* reply);
DMBUS_API reply_item_t* reply_nextItem(const reply_item_t* item);
/* reply_type_invalid for NULL. */
DMBUS_API int reply_item_type(const reply_item_t* item);

/* Object items: a copy of the served object (in a data model of the
 * item's own, so that object_path, object_parent and the parameter,
 * function, child and instance walks work). Valid while the item lives. */
DMBUS_API object_t* reply_item_object(const reply_item_t* item);
DMBUS_API notification_t* reply_item_notification(const reply_item_t* item);
DMBUS_API uint32_t reply_item_error(const reply_item_t* item);
/* "" when the item has none (NULL only for an item of another type). */
DMBUS_API const char* reply_item_errorDescription(const reply_item_t* item);
DMBUS_API const char* reply_item_errorInfo(const reply_item_t* item);
/* Function-return items. */
DMBUS_API variant_t* reply_item_returnValue(const reply_item_t* item);
DMBUS_API argument_value_list_t* reply_item_returnArguments(const reply_item_t* item);

/* Appends an error item (desc NULL: error_string(code); info NULL: ""). */
DMBUS_API bool reply_addError(reply_t* reply, uint32_t code, const char* desc, const char* info);
/* Appends a notification item holding a copy of n. */
DMBUS_API bool reply_addNotification(reply_t* reply, const notification_t* n);

DMBUS_END_DECLS

#endif
