// Replies and their items.
#include <dmbus/dm/datamodel.h>
#include <dmbus/dm/function.h>
#include <dmbus/dm/notification.h>

#include "answer.h"
#include "bus_internal.h"

using namespace dmbus::bus;

// Sets every item up with an untyped return value and an empty argument list, so the destructor
// can clean up both whatever the item's type.
_reply_item_t::_reply_item_t()
{
    variant_initialize(&retval, variant_type_unknown);
    llist_initialize(&args);
}

// Releases every resource any item type might hold. Members an item's type never uses stay in
// their empty starting state, so cleaning them up does no harm.
_reply_item_t::~_reply_item_t()
{
    dm::giveAnswerModel(dm);
    if (notification)
        notification_destroy(notification);
    variant_cleanup(&retval);
    argument_valueClear(&args);
}

// Appends at the tail in constant time and keeps head, tail and count in step. Clearing next first
// makes sure the item ends the list.
void _reply_t::append(reply_item_t* item)
{
    item->next = nullptr;
    if (tail)
        tail->next = item;
    else
        head = item;
    tail = item;
    count++;
}

reply_t* reply_create(void)
{
    return guard((reply_t*) nullptr, [] { return new _reply_t; });
}

void reply_clear(reply_t* reply)
{
    if (!reply)
        return;
    // Saves next before each delete. The reply afterwards stays usable as an empty list.
    reply_item_t* item = reply->head;
    while (item) {
        reply_item_t* next = item->next;
        delete item;
        item = next;
    }
    reply->head = reply->tail = nullptr;
    reply->count = 0;
}

void reply_destroy(reply_t* reply)
{
    reply_clear(reply);
    delete reply;
}

bool reply_isEmpty(const reply_t* reply)
{
    // Treats a null reply the same as one with no items.
    return !reply || reply->count == 0;
}

uint32_t reply_itemCount(const reply_t* reply)
{
    return reply ? reply->count : 0;
}

// Items are walked with first/next until null is returned. A null reply also sets dmbus_error
// through invalid().
reply_item_t* reply_firstItem(const reply_t* reply)
{
    if (!reply) {
        invalid();
        return nullptr;
    }
    return reply->head;
}

reply_item_t* reply_nextItem(const reply_item_t* item)
{
    if (!item) {
        invalid();
        return nullptr;
    }
    return item->next;
}

int reply_item_type(const reply_item_t* item)
{
    return item ? item->type : reply_type_invalid;
}

// Sets invalid_parameter for both a null item and an item of another type. In that case the
// accessors below return null or 0, so an error code of 0 can only be told apart from a failure by
// checking the type first.
static bool typed(const reply_item_t* item, int type)
{
    if (item && item->type == type)
        return true;
    dmbus_error = dmbus_error_invalid_parameter;
    return false;
}

object_t* reply_item_object(const reply_item_t* item)
{
    return typed(item, reply_type_object) ? item->obj : nullptr;
}

notification_t* reply_item_notification(const reply_item_t* item)
{
    return typed(item, reply_type_notification) ? item->notification : nullptr;
}

uint32_t reply_item_error(const reply_item_t* item)
{
    return typed(item, reply_type_error) ? item->code : 0;
}

const char* reply_item_errorDescription(const reply_item_t* item)
{
    return typed(item, reply_type_error) ? item->desc.c_str() : nullptr;
}

const char* reply_item_errorInfo(const reply_item_t* item)
{
    return typed(item, reply_type_error) ? item->info.c_str() : nullptr;
}

variant_t* reply_item_returnValue(const reply_item_t* item)
{
    // Drops const so that a caller can change the item's return value in place.
    return typed(item, reply_type_function_return) ? const_cast<variant_t*>(&item->retval) : nullptr;
}

argument_value_list_t* reply_item_returnArguments(const reply_item_t* item)
{
    return typed(item, reply_type_function_return) ? const_cast<argument_value_list_t*>(&item->args) : nullptr;
}

bool reply_addError(reply_t* reply, uint32_t code, const char* desc, const char* info)
{
    if (!reply)
        return invalid();
    return guard(false, [&] {
        auto* item = new _reply_item_t;
        item->type = reply_type_error;
        item->code = code;
        // A null desc falls back to the text for the code read as a dmbus_error_t. A null info
        // becomes an empty string.
        item->desc = desc ? desc : error_string(dmbus_error_t(code));
        item->info = info ? info : "";
        reply->append(item);
        return true;
    });
}

bool reply_addNotification(reply_t* reply, const notification_t* n)
{
    if (!reply || !n)
        return invalid();
    return guard(false, [&] {
        // Stores a copy, so the caller keeps ownership of n. If the copy fails, no item is
        // appended.
        notification_t* copy = notification_copy(n);
        if (!copy)
            return false;
        auto* item = new _reply_item_t;
        item->type = reply_type_notification;
        item->notification = copy;
        reply->append(item);
        return true;
    });
}
