// Writing reply messages of served requests.
#include <dmbus/dm/function.h>
#include <dmbus/dm/notification.h>
#include <dmbus/sl/peer.h>

#include "bus_internal.h"

using namespace dmbus;
using namespace dmbus::bus;

// The served request's own peer is where its answer goes.
static bool writable(request_t* req)
{
    if (!req || req->side != request_t::Side::served || req->ended || req->destroyed)
        return invalid();
    if (!req->peer || !peerUsable(req->peer)) {
        dmbus_error = dmbus_error_connection_closed;
        return false;
    }
    return true;
}

static bool open(request_t* req)
{
    if (!writable(req))
        return false;
    if (!req->msg) {
        dmbus_error = dmbus_error_invalid_state;
        return false;
    }
    return true;
}

bool dmbus_replyBegin(peer_info_t* peer, request_t* req, uint32_t error)
{
    if (!writable(req))
        return false;
    return guard(false, [&] {
        if (req->msg)
            dmbus_replyEnd(peer, req);
        wire::Header h;
        h.type = dmbus_msg_reply;
        h.id = req->id;
        req->msg = std::make_unique<wire::Writer>(h);
        req->msg->u(error);
        req->msgError = error;
        return true;
    });
}

// A reply message that has grown this big goes out when its next object
// item is written, and the items after it follow in a new one: a large
// tree reaches the client in pieces it can take one at a time, and no
// flat answer is too large for a frame.
static constexpr size_t kReplyPiece = 64 * 1024;

static bool sendPiece(request_t* req)
{
    req->sentBytes += req->msg->size();
    wire::Header h;
    h.type = dmbus_msg_reply;
    h.id = req->id;
    auto next = std::make_unique<wire::Writer>(h);
    next->u(req->msgError);
    std::unique_ptr<wire::Writer> w = std::move(req->msg);
    req->msg = std::move(next);
    return sendWritten(req->peer, *w, h);
}

bool dmbus_replyEnd(peer_info_t* peer, request_t* req)
{
    if (!open(req))
        return false;
    return guard(false, [&] {
        if (req->inFunctionReturn)
            dmbus_writeFunctionReturnEnd(peer, req);
        std::unique_ptr<wire::Writer> w = std::move(req->msg);
        wire::Header h;
        h.type = dmbus_msg_reply;
        h.id = req->id;
        if (w->overflow()) {
            // Too large for one frame: the client learns so instead.
            w = std::make_unique<wire::Writer>(h);
            w->u(dmbus_error_out_of_range);
            encodeErrorItem(*w, dmbus_error_out_of_range, "reply too large", req->path.c_str());
        }
        return sendWritten(req->peer, *w, h);
    });
}

bool dmbus_writeObject(peer_info_t* peer, request_t* req, object_t* obj, uint32_t depth, uint32_t attrs)
{
    if (!obj)
        return invalid();
    if (!open(req))
        return false;
    return guard(false, [&] {
        ObjectFilter f;
        f.uid = req->uid;
        f.attrs = attrs;
        f.names = &req->params;
        if (req->tooLarge) {
            dmbus_error = dmbus_error_out_of_range;
            return false;
        }
        if (req->msg->size() >= kReplyPiece && !req->inFunctionReturn && !sendPiece(req))
            return false;
        size_t before = req->msg->size();
        encodeObjectItem(*req->msg, obj, depth, attrs & request_get_hierarchical, f);
        // One answer is at most a frame's worth, in however many pieces: a
        // tree beyond it ends with the error instead of flooding the queues.
        if (req->sentBytes + req->msg->size() > DMBUS_WIRE_MAX_FRAME) {
            req->msg->truncate(before);
            encodeErrorItem(*req->msg, dmbus_error_out_of_range, "reply too large", req->path.c_str());
            req->tooLarge = true;
            dmbus_error = dmbus_error_out_of_range;
            return false;
        }
        return true;
    });
}

bool dmbus_writeError(peer_info_t* peer, request_t* req, uint32_t code, const char* desc, const char* info)
{
    if (!open(req))
        return false;
    return guard(false, [&] {
        encodeErrorItem(*req->msg, code, desc, info);
        return true;
    });
}

bool dmbus_writeNotification(peer_info_t* peer, request_t* req, notification_t* n)
{
    if (!n)
        return invalid();
    if (!open(req))
        return false;
    return guard(false, [&] {
        req->msg->arr(2);
        req->msg->u(reply_type_notification);
        encodeNotification(*req->msg, n);
        return true;
    });
}

bool dmbus_writeFunctionReturnBegin(peer_info_t* peer, request_t* req)
{
    if (!open(req))
        return false;
    variant_cleanup(&req->frValue);
    variant_initialize(&req->frValue, variant_type_unknown);
    argument_valueClear(&req->frArgs);
    req->inFunctionReturn = true;
    return true;
}

bool dmbus_writeReturnValue(peer_info_t* peer, request_t* req, const variant_t* value)
{
    if (!open(req))
        return false;
    if (!req->inFunctionReturn) {
        dmbus_error = dmbus_error_invalid_state;
        return false;
    }
    if (!value) {
        variant_cleanup(&req->frValue);
        return variant_initialize(&req->frValue, variant_type_unknown);
    }
    return variant_copy(&req->frValue, value);
}

bool dmbus_writeReturnArgument(peer_info_t* peer, request_t* req, const char* name, const variant_t* value)
{
    if (!open(req))
        return false;
    if (!req->inFunctionReturn) {
        dmbus_error = dmbus_error_invalid_state;
        return false;
    }
    return appendArgument(&req->frArgs, name, value);
}

bool dmbus_writeFunctionReturnEnd(peer_info_t* peer, request_t* req)
{
    if (!open(req))
        return false;
    if (!req->inFunctionReturn) {
        dmbus_error = dmbus_error_invalid_state;
        return false;
    }
    return guard(false, [&] {
        // Errors written since the begin are already in the message: they
        // come before the return, as receivers expect.
        encodeFunctionReturn(*req->msg, &req->frValue, &req->frArgs);
        req->inFunctionReturn = false;
        variant_cleanup(&req->frValue);
        variant_initialize(&req->frValue, variant_type_unknown);
        argument_valueClear(&req->frArgs);
        return true;
    });
}

namespace dmbus::bus {

bool writeFunctionReturn(request_t* req, const variant_t* value, const argument_value_list_t* args)
{
    if (!open(req))
        return false;
    return guard(false, [&] {
        encodeFunctionReturn(*req->msg, value, args);
        return true;
    });
}

}  // namespace dmbus::bus

bool default_sendErrorList(peer_info_t* peer, request_t* req)
{
    if (!open(req))
        return false;
    if (!req->reply)
        return true;
    bool ok = true;
    for (reply_item_t* item = req->reply->head; item; item = item->next)
        if (item->type == reply_type_error)
            ok = dmbus_writeError(peer, req, item->code, item->desc.c_str(), item->info.c_str()) && ok;
    reply_clear(req->reply);
    return ok;
}
