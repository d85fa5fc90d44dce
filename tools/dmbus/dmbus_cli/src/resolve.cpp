/*
 * Finds the single object a command names. It asks the bus with the path's instance elements read
 * as indexes, and asks again in key notation only when that reply holds no object and its only
 * errors are not-found. The request whose reply holds the object is moved into bus_object, because
 * the object lives in that reply. object_path_text gives the index form of the path in either
 * case.
 */
#include "resolve.h"

#include <stdlib.h>

#include "report.h"

namespace {

/* The first object item, or NULL. */
object_t* first_object(reply_t* reply)
{
    for (reply_item_t* item = reply_firstItem(reply); item; item = reply_nextItem(item)) {
        if (reply_item_type(item) == reply_type_object) {
            return reply_item_object(item);
        }
    }
    return nullptr;
}

/* True when the reply's only complaint is that nothing has this path. */
bool only_not_found(reply_t* reply)
{
    // seen keeps a reply with no error items at all from counting as not-found.
    bool seen = false;
    for (reply_item_t* item = reply_firstItem(reply); item; item = reply_nextItem(item)) {
        if (reply_item_type(item) != reply_type_error) {
            continue;
        }
        if (reply_item_error(item) != dmbus_error_not_found) {
            return false;
        }
        seen = true;
    }
    return seen;
}

/* One get; false when it was not answered (said). */
bool get(bus_session& bus, const char* verb, const std::string& path, uint32_t depth, uint32_t attrs,
         request_ptr& out)
{
    out.reset(request_create_getObject(path.c_str(), depth, attrs));
    return await_answer(bus, verb, path, out.get());
}

} // namespace

std::string object_path_text(const object_t* obj)
{
    // The library's string is freed after copying; a null result becomes an empty path.
    char* text = object_pathChar(obj, path_attr_index_notation);
    std::string path = text ? text : "";
    free(text);
    return path;
}

bool resolve_object(bus_session& bus, const char* verb, const std::string& path, uint32_t depth, uint32_t attrs,
                    bus_object& out)
{
    request_ptr by_index;
    if (!get(bus, verb, path, depth, attrs, by_index)) {
        return false;
    }
    reply_t* reply = request_reply(by_index.get());
    object_t* obj = first_object(reply);
    // Any other error, or an object already found, skips the key attempt, so those errors are
    // reported as they came.
    if (!obj && only_not_found(reply)) {
        /* An element that is no index of an instance may be its key. */
        request_ptr by_key;
        if (!get(bus, verb, path, depth, attrs | request_attr_key_notation, by_key)) {
            return false;
        }
        // When the key attempt also finds nothing, its errors are dropped and those of the index
        // attempt are said below.
        if (object_t* keyed = first_object(request_reply(by_key.get()))) {
            by_index = std::move(by_key);
            obj = keyed;
        }
    }
    if (!obj) {
        // A reply with neither object nor error items still fails, with "no such object".
        if (!say_error_items(verb, path, request_reply(by_index.get()))) {
            say("%s %s: no such object", verb, path.c_str());
        }
        return false;
    }
    out.path = object_path_text(obj);
    out.obj = obj;
    out.request = std::move(by_index);
    return true;
}
