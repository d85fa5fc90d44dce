// Bodies of requests, notifications and reply items (the layouts are in the
// wire layer's body.h): written from, and read back into, the bus types.
#include <dmbus/dm/function.h>
#include <dmbus/dm/notification.h>

#include "bus_internal.h"

namespace dmbus::bus {

using wire::Reader;
using wire::Writer;

// The ten fields go in the order RequestSink::request reads them back: type, path, depth, attrs,
// function, pattern, index, key, username, then the arguments.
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
    // The array header needs the count before the entries, so llist_size must match the number of
    // arguments walked below; a null argument name goes out as an empty text.
    w.arr(uint32_t(llist_size(&req->params)));
    for (auto* a = argument_valueFirstArgument(&req->params); a; a = argument_valueNextArgument(a)) {
        w.arr(2);
        w.s(a->name ? a->name : "");
        // An argument whose value was never set (unknown type) is written as nil rather than as a
        // variant.
        if (a->value.type == variant_type_unknown)
            w.nil();
        else
            w.variant(&a->value);
    }
}

// [type, name, path, [[name, variant], ...]]
void encodeNotification(Writer& w, const notification_t* n)
{
    w.arr(4);
    w.u(notification_type(n));
    w.s(notification_name(n));
    w.s(notification_objectPath(n));
    // The parameters are walked twice: once to count them for the array header, once to write
    // them.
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

// [3, code, desc, info]
void encodeErrorItem(Writer& w, uint32_t code, const char* desc, const char* info)
{
    // Without a description, the code's standard text is used, and a null from either is sent as
    // an empty text, so the item always carries three texts.
    const char* text = desc ? desc : error_string(dmbus_error_t(code));
    wire::encodeErrorItem(w, code, text ? text : "", info ? info : "");
}

// [4, variant, [[name, variant], ...]]
void encodeFunctionReturn(Writer& w, const variant_t* value, const argument_value_list_t* args)
{
    // A null argument list is written as an empty array, so the item always has its three fields.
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

// ---- decoding -----------------------------------------------------------------

static_assert(wire::kRequestFirst == request_type_get_object && wire::kRequestOpenSession == request_type_open_session &&
              wire::kRequestGet == request_type_get_object && wire::kRequestFind == request_type_find_objects &&
              wire::kRequestSet == request_type_set_object);
// The decoders cast wire numbers straight into the bus enums (request_type_t in RequestSink,
// reply_type_object in itemBegin), so these checks stop the build if the two sets of values ever
// part.
static_assert(wire::kAttrSlashSeparator == request_attr_slash_separator && wire::kNotifyAll == request_notify_all);
static_assert(wire::kGetParameters == request_get_parameters && wire::kGetChildren == request_get_children &&
              wire::kGetInstances == request_get_instances && wire::kGetTemplateInfo == request_get_template_info);
static_assert(wire::kNotifyApplicationStarted == notify_application_started &&
              wire::kNotifyApplicationStopping == notify_application_stopping &&
              wire::kNotifyApplicationChangeSetting == notify_application_change_setting &&
              wire::kNotifyApplicationVerdict == notify_application_verdict);
static_assert(wire::kEverybody == ACL_EVERYBODY);
static_assert(wire::kItemObject == reply_type_object && wire::kItemNotification == reply_type_notification &&
              wire::kItemError == reply_type_error && wire::kItemFunctionReturn == reply_type_function_return);

namespace {

// A variant handed over by the reader, moved into an argument of list.
bool appendTaken(argument_value_list_t* list, std::string_view name, variant_t* value)
{
    // The argument takes the variant's contents by struct copy, and the source is reset to unknown
    // so that a later cleanup of it does not free what the argument now holds; a null value gives
    // a name-only argument.
    argument_value_t* a = argument_valueCreate(std::string(name).c_str());
    if (!a)
        return false;
    if (value) {
        a->value = *value;  // variants move by assignment
        variant_initialize(value, variant_type_unknown);
    }
    argument_valueAppend(list, a);
    return true;
}

// Fills a caller's request_t from the decoded head, copying its texts into the request's own
// strings, and appends its arguments in wire order.
class RequestSink final : public wire::Sink {
public:
    explicit RequestSink(request_t* out) : out_(out) {}
    bool values() const override { return true; }
    bool request(const wire::RequestHead& h) override
    {
        out_->type = request_type_t(h.type);
        out_->path = h.path;
        out_->depth = h.depth;
        out_->attrs = h.attrs;
        out_->function = h.function;
        out_->pattern = h.pattern;
        out_->index = h.index;
        out_->key = h.key;
        out_->username = h.username;
        return true;
    }
    bool argument(std::string_view name, variant_t* value) override { return appendTaken(&out_->params, name, value); }

private:
    request_t* out_;
};

// Notifications alone or as reply items, and every other reply item.
class ReplySink final : public wire::Sink {
public:
    // The reply may be null for a lone notification: only itemEnd appends to it.
    explicit ReplySink(reply_t* reply) : reply_(reply) {}
    // A notification not taken (a decode that failed midway) is freed here.
    ~ReplySink() override { notification_destroy(note_); }
    bool values() const override { return true; }

    bool notification(uint32_t type, std::string_view name, std::string_view path) override
    {
        // A second notification in the same sink replaces the first, which is destroyed.
        notification_destroy(note_);
        note_ = notification_create(type);
        return note_ && notification_setName(note_, std::string(name).c_str()) &&
               notification_setObjectPath(note_, std::string(path).c_str());
    }
    bool notificationParameter(std::string_view name, variant_t* value) override
    {
        // Once added, the parameter belongs to the notification; when creating or adding fails, it
        // is destroyed here and the decode fails.
        notification_parameter_t* p = notification_parameter_createVariant(std::string(name).c_str(), value);
        if (p && notification_addParameter(note_, p))
            return true;
        if (p)
            notification_parameter_destroy(p);
        return false;
    }
    notification_t* takeNotification()
    {
        notification_t* n = note_;
        note_ = nullptr;
        return n;
    }

    bool itemBegin(uint32_t type) override
    {
        // Each item starts fresh; an object item also needs a new model from objects_.start(), and
        // fails when none is available.
        item_ = std::make_unique<reply_item_t>();
        item_->type = int(type);
        return type != reply_type_object || objects_.start();
    }
    bool error(uint32_t code, std::string_view desc, std::string_view info) override
    {
        item_->code = code;
        item_->desc = desc;
        item_->info = info;
        return true;
    }
    bool functionReturn(variant_t* value) override
    {
        // Any earlier return value is freed, the variant's contents move in, and the source is
        // reset to unknown so that it is not freed twice.
        variant_cleanup(&item_->retval);
        item_->retval = *value;
        return variant_initialize(value, variant_type_unknown);
    }
    bool argument(std::string_view name, variant_t* value) override { return appendTaken(&item_->args, name, value); }
    bool itemEnd() override
    {
        // An object item hands over its top object and its model; one in which no top object began
        // fails the decode.
        if (item_->type == reply_type_object) {
            item_->obj = objects_.top();
            item_->dm = objects_.takeModel();
            if (!item_->obj)
                return false;
        } else if (item_->type == reply_type_notification) {
            // The item takes the notification, so the sink's destructor no longer frees it.
            item_->notification = takeNotification();
        }
        // The reply now owns the item; release keeps the unique_ptr from freeing it.
        reply_->append(item_.release());
        return true;
    }

    bool ancestor(const wire::ObjectHead& h) override { return objects_.ancestor(h); }
    // The object callbacks all go to the ObjectBuilder, which rebuilds the item's objects in its
    // own model.
    bool objectBegin(const wire::ObjectHead& h, bool top, uint32_t ancestors) override
    {
        return objects_.begin(h, top, ancestors);
    }
    variant_t* valueSlot(const wire::ParamHead& h) override { return objects_.valueSlot(h); }
    bool parameter(const wire::ParamHead& h, bool hasValue, variant_t* value) override
    {
        return objects_.parameter(h, hasValue, value);
    }
    bool function(std::string_view name, uint32_t type) override { return objects_.function(name, type); }
    bool functionArgument(std::string_view name, uint32_t type, uint32_t attrs) override
    {
        return objects_.functionArgument(name, type, attrs);
    }
    bool objectEnd(uint32_t attrs, uint32_t state) override { return objects_.end(attrs, state); }

private:
    reply_t* reply_;
    notification_t* note_ = nullptr;
    std::unique_ptr<reply_item_t> item_;
    ObjectBuilder objects_;
};

}  // namespace

bool decodeRequest(Reader& r, request_t* out)
{
    // Fills out in place; a read that fails after the head may leave out with its fields set and
    // some arguments appended.
    RequestSink sink(out);
    return wire::readRequest(r, sink);
}

bool decodeNotification(Reader& r, notification_t** out)
{
    ReplySink sink(nullptr);
    if (!wire::readNotification(r, sink))
        return false;
    *out = sink.takeNotification();
    return true;
}

bool decodeItems(Reader& r, reply_t* reply)
{
    ReplySink sink(reply);
    return wire::readItems(r, sink);
}

}  // namespace dmbus::bus
