// What a context makes of a message's body: a request view, a reply, a
// notification, or a served request a relay answers itself.
#include <dmbus/dm/function.h>
#include <dmbus/dm/notification.h>

#include "bus_internal.h"

using namespace dmbus;
using namespace dmbus::bus;

namespace dmbus::bus {

// Frees whichever views were decoded. Each is built only when first asked for, so any of them may
// still be null here.
MessageViews::~MessageViews()
{
    if (request)
        freeRequest(request);
    if (reply)
        reply_destroy(reply);
    if (notification)
        notification_destroy(notification);
}

// Only a decoded request view copies id, uid and pid out of the header. Reply and notification
// views hold none of these, so a rewritten header leaves them untouched.
void MessageViews::headerChanged(const wire::Header& h)
{
    if (request) {
        request->id = h.id;
        request->uid = h.uid;
        request->pid = h.pid;
    }
}

// Creates the holder on the first call and stores it in msg->decoded, so every later view of the
// same message shares it. The static_cast takes for granted that decoded always holds a
// MessageViews.
MessageViews& viewsOf(dmbus_message_t* msg)
{
    if (!msg->decoded)
        msg->decoded = std::make_unique<MessageViews>();
    return static_cast<MessageViews&>(*msg->decoded);
}

}  // namespace dmbus::bus

// Decodes the body once into a cached view request. Later calls reuse that view. If decoding
// fails, the half-built request is freed and nothing is cached, so the next call tries to decode
// again.
const request_t* dmbus_message_request(dmbus_message_t* msg)
{
    if (!msg || msg->h.type != dmbus_msg_request) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    return guard((const request_t*) nullptr, [&]() -> const request_t* {
        MessageViews& v = viewsOf(msg);
        if (!v.request) {
            request_t* req = newRequest(request_type_invalid);
            // As a view, it is left alone by request_destroy, and this destructor frees it.
            req->side = request_t::Side::view;
            wire::Reader r = wire::bodyReader(msg);
            if (!decodeRequest(r, req)) {
                freeRequest(req);
                dmbus_error = dmbus_error_protocol;
                return nullptr;
            }
            v.request = req;
        }
        // These are copied again on every call, not only at decode time, so a header changed after
        // the first decode still shows through the view.
        v.request->id = msg->h.id;
        v.request->uid = msg->h.uid;
        v.request->pid = msg->h.pid;
        return v.request;
    });
}

reply_t* dmbus_message_reply(dmbus_message_t* msg)
{
    if (!msg || msg->h.type != dmbus_msg_reply) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    return guard((reply_t*) nullptr, [&]() -> reply_t* {
        MessageViews& v = viewsOf(msg);
        if (!v.reply) {
            reply_t* reply = reply_create();
            wire::Reader r = wire::bodyReader(msg);
            // The body starts with the reply's u32 error code, followed by its items.
            // reply_destroy accepts a null reply, so a failed reply_create ends up here as well.
            if (!reply || !r.u32(reply->error) || !decodeItems(r, reply)) {
                reply_destroy(reply);
                dmbus_error = dmbus_error_protocol;
                return nullptr;
            }
            v.reply = reply;
        }
        return v.reply;
    });
}

notification_t* dmbus_message_notification(dmbus_message_t* msg)
{
    if (!msg || msg->h.type != dmbus_msg_notification) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    return guard((notification_t*) nullptr, [&]() -> notification_t* {
        MessageViews& v = viewsOf(msg);
        if (!v.notification) {
            wire::Reader r = wire::bodyReader(msg);
            if (!decodeNotification(r, &v.notification)) {
                dmbus_error = dmbus_error_protocol;
                return nullptr;
            }
        }
        return v.notification;
    });
}

// Copies the view field by field into a served, detached request. The message keeps owning the
// view, so the copy can outlive the message.
request_t* dmbus_message_takeRequest(dmbus_message_t* msg, peer_info_t* from)
{
    const request_t* view = dmbus_message_request(msg);
    if (!view || !from) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    return guard((request_t*) nullptr, [&]() -> request_t* {
        request_t* req = newRequest(view->type);
        req->side = request_t::Side::served;
        req->detached = true;
        req->id = view->id;
        req->path = view->path;
        req->function = view->function;
        req->pattern = view->pattern;
        req->key = view->key;
        req->username = view->username;
        req->depth = view->depth;
        req->attrs = view->attrs;
        req->index = view->index;
        req->uid = view->uid;
        req->pid = view->pid;
        // Each parameter is copied on its own. A failed copy frees the partly filled request and
        // reports no_memory rather than returning it.
        for (auto* a = argument_valueFirstArgument(&view->params); a; a = argument_valueNextArgument(a)) {
            if (!appendArgument(&req->params, a->name, &a->value)) {
                freeRequest(req);
                dmbus_error = dmbus_error_no_memory;
                return nullptr;
            }
        }
        req->peer = from;
        req->from = busPeer(from, false);
        // Listed in the sender's taken set, so freeRequest can erase it there when it is freed.
        if (req->from)
            req->from->taken.insert(req);
        req->servedCtx = contextOf(from);
        return req;
    });
}

