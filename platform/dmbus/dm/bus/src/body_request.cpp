// Bodies of request, notification, error and function-return items.
#include <dmbus/dm/function.h>
#include <dmbus/dm/notification.h>

#include "bus_internal.h"

namespace dmbus::bus {

using wire::Reader;
using wire::Writer;

// [type, path, depth, attrs, function, pattern, index, key, username,
//  [[name, variant | nil], ...]]
void encodeRequest(Writer& w, const request_t* req)
{
    w.arr(10);
    w.u(req->type);
    w.s(req->path);
    w.u(req->depth);
    w.u(req->attrs);
    w.s(req->function);
    w.s(req->pattern);
    w.u(req->index);
    w.s(req->key);
    w.s(req->username);
    w.arr(uint32_t(llist_size(&req->params)));
    for (auto* a = argument_valueFirstArgument(&req->params); a; a = argument_valueNextArgument(a)) {
        w.arr(2);
        w.s(a->name ? a->name : "");
        if (a->value.type == variant_type_unknown)
            w.nil();
        else
            w.variant(&a->value);
    }
}

// [[name, variant], ...] appended to list (NULL: check only); a nil value,
// where allowed, leaves the argument without one.
static bool readArguments(Reader& r, argument_value_list_t* list, bool nilValue)
{
    uint32_t n;
    if (!r.arr(n))
        return false;
    for (uint32_t k = 0; k < n; k++) {
        std::string_view name;
        if (!r.arrExactly(2) || !r.str(name))
            return false;
        if (!list) {
            if (!(nilValue && r.isNil()) && !r.variant(nullptr))
                return false;
            continue;
        }
        argument_value_t* a = argument_valueCreate(std::string(name).c_str());
        if (!a)
            return r.fail();
        bool ok = (nilValue && r.isNil()) || r.variant(&a->value);
        if (ok)
            argument_valueAppend(list, a);
        else
            argument_valueDestroy(a);
        if (!ok)
            return false;
    }
    return true;
}

bool decodeRequest(Reader& r, request_t* out)
{
    uint32_t type;
    if (!r.arrExactly(10) || !r.u32(type))
        return false;
    if (type < request_type_get_object || type > request_type_open_session)
        return r.fail();
    out->type = request_type_t(type);
    if (!r.str(out->path) || !r.u32(out->depth) || !r.u32(out->attrs) || !r.str(out->function) ||
        !r.str(out->pattern) || !r.u32(out->index) || !r.str(out->key) || !r.str(out->username))
        return false;
    return readArguments(r, &out->params, true) && r.ok();
}

// [type, name, path, [[name, variant], ...]]
void encodeNotification(Writer& w, const notification_t* n)
{
    w.arr(4);
    w.u(notification_type(n));
    w.s(notification_name(n));
    w.s(notification_objectPath(n));
    uint32_t count = 0;
    for (auto* p = notification_firstParameter(n); p; p = notification_nextParameter(p))
        count++;
    w.arr(count);
    for (auto* p = notification_firstParameter(n); p; p = notification_nextParameter(p)) {
        w.arr(2);
        w.s(notification_parameter_name(p));
        w.variant(notification_parameter_variant(p));
    }
}

bool decodeNotification(Reader& r, notification_t** out)
{
    uint32_t type, n;
    std::string_view name, path;
    if (!r.arrExactly(4) || !r.u32(type) || !r.str(name) || !r.str(path) || !r.arr(n))
        return false;
    notification_t* note = nullptr;
    if (out) {
        note = notification_create(type);
        if (!note || !notification_setName(note, std::string(name).c_str()) ||
            !notification_setObjectPath(note, std::string(path).c_str())) {
            notification_destroy(note);
            return r.fail();
        }
    }
    for (uint32_t k = 0; k < n; k++) {
        std::string_view pname;
        variant_t v{};
        variant_initialize(&v, variant_type_unknown);
        bool ok = r.arrExactly(2) && r.str(pname) && r.variant(note ? &v : nullptr);
        if (ok && note) {
            notification_parameter_t* p = notification_parameter_createVariant(std::string(pname).c_str(), &v);
            ok = p && notification_addParameter(note, p);
            if (!ok && p)
                notification_parameter_destroy(p);
            if (!ok)
                r.fail();
        }
        variant_cleanup(&v);
        if (!ok) {
            notification_destroy(note);
            return false;
        }
    }
    if (out)
        *out = note;
    return true;
}

// [3, code, desc, info]
void encodeErrorItem(Writer& w, uint32_t code, const char* desc, const char* info)
{
    w.arr(4);
    w.u(reply_type_error);
    w.u(code);
    w.s(desc ? desc : error_string(dmbus_error_t(code)));
    w.s(info ? info : "");
}

// [4, variant, [[name, variant], ...]]
void encodeFunctionReturn(Writer& w, const variant_t* value, const argument_value_list_t* args)
{
    w.arr(3);
    w.u(reply_type_function_return);
    w.variant(value);
    w.arr(args ? uint32_t(llist_size(args)) : 0);
    if (args)
        for (auto* a = argument_valueFirstArgument(args); a; a = argument_valueNextArgument(a)) {
            w.arr(2);
            w.s(a->name ? a->name : "");
            w.variant(&a->value);
        }
}

static bool decodeItem(Reader& r, reply_t* reply)
{
    uint32_t n, type;
    if (!r.arr(n) || n < 2 || !r.u32(type))
        return false;
    std::unique_ptr<reply_item_t> item;
    if (reply) {
        item = std::make_unique<reply_item_t>();
        item->type = int(type);
    }
    switch (type) {
    case reply_type_object:
        if (n != 2 || !decodeObject(r, item.get()))
            return r.fail();
        break;
    case reply_type_notification:
        if (n != 2 || !decodeNotification(r, item ? &item->notification : nullptr))
            return r.fail();
        break;
    case reply_type_error: {
        uint32_t code;
        std::string_view desc, info;
        if (n != 4 || !r.u32(code) || !r.str(desc) || !r.str(info))
            return r.fail();
        if (item) {
            item->code = code;
            item->desc = desc;
            item->info = info;
        }
        break;
    }
    case reply_type_function_return: {
        if (n != 3)
            return r.fail();
        bool ok = r.variant(item ? &item->retval : nullptr);
        if (!ok || !readArguments(r, item ? &item->args : nullptr, false))
            return r.fail();
        break;
    }
    default:
        return r.fail();
    }
    if (reply)
        reply->append(item.release());
    return r.ok();
}

bool decodeItems(Reader& r, reply_t* reply)
{
    while (r.ok() && !r.atEnd())
        if (!decodeItem(r, reply))
            return false;
    return r.ok();
}

}  // namespace dmbus::bus
