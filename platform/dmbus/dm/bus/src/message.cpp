// Frames and the message API that relays use.
#include <cstring>

#include <dmbus/dm/function.h>
#include <dmbus/dm/notification.h>
#include <dmbus/sl/protocol.h>

#include "bus_internal.h"

using namespace dmbus;
using namespace dmbus::bus;

// Each of the three may be null, since request, reply and notification are decoded only on demand.
_dmbus_message_t::~_dmbus_message_t()
{
    if (request)
        freeRequest(request);
    if (reply)
        reply_destroy(reply);
    if (notification)
        notification_destroy(notification);
}

namespace dmbus::bus {

static uint32_t be32(const uint8_t* p)
{
    // Reads a 32-bit big-endian value.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Returns 0 when more bytes are needed, -1 with dmbus_error set on a bad frame, and otherwise the
// bytes consumed, with *out a new message the caller owns.
long parseFrame(const uint8_t* data, size_t len, dmbus_message_t** out)
{
    *out = nullptr;
    if (len < 4)
        return 0;
    // The length prefix leaves itself out, so a prefix of 16 gives a 20-byte frame; 64 bits keep a
    // prefix of 0xFFFFFFFF from wrapping when 4 is added.
    uint64_t total = uint64_t(be32(data)) + 4;
    // The size is checked as soon as the prefix is in, so an oversized frame fails before it is
    // buffered.
    if (total > DMBUS_WIRE_MAX_FRAME || total < DMBUS_WIRE_HEADER_SIZE) {
        dmbus_error = dmbus_error_protocol;
        return -1;
    }
    if (len < DMBUS_WIRE_HEADER_SIZE)
        return 0;
    wire::Header h = wire::getHeader(data);
    // Version and type are checked once the header is in, before the whole body has to arrive.
    if (h.version != DMBUS_WIRE_VERSION || h.type < dmbus_msg_request || h.type > dmbus_msg_cancel) {
        dmbus_error = dmbus_error_protocol;
        return -1;
    }
    if (len < total)
        return 0;

    auto msg = std::make_unique<_dmbus_message_t>();
    msg->h = h;
    wire::Reader r(data + DMBUS_WIRE_HEADER_SIZE, size_t(total - DMBUS_WIRE_HEADER_SIZE));
    switch (h.type) {
    case dmbus_msg_request:
        // A request is decoded at once into a view and kept, with the header's id, uid and pid.
        msg->request = newRequest(request_type_invalid);
        msg->request->side = request_t::Side::view;
        msg->request->id = h.id;
        msg->request->uid = h.uid;
        msg->request->pid = h.pid;
        decodeRequest(r, msg->request);
        break;
    case dmbus_msg_reply:
        // Reply items and notifications are only checked here, not kept; the accessors decode them
        // again from the stored frame.
        if (r.u32(msg->replyError))
            decodeItems(r, nullptr);
        break;
    case dmbus_msg_notification:
        decodeNotification(r, nullptr);
        break;
    default:
        break;  // no body
    }
    // A malformed body or trailing bytes fail the whole frame.
    if (!r.ok() || !r.atEnd()) {
        dmbus_error = dmbus_error_protocol;
        return -1;
    }
    // The whole frame, header included, is kept for relaying and later decoding.
    msg->frame.assign(reinterpret_cast<const char*>(data), size_t(total));
    *out = msg.release();
    return long(total);
}

}  // namespace dmbus::bus

// ---- the public message API ------------------------------------------------------

long dmbus_message_parse(const void* data, size_t len, dmbus_message_t** out)
{
    if (!data || !out) {
        dmbus_error = dmbus_error_invalid_parameter;
        return -1;
    }
    return guard(-1L, [&] { return parseFrame(static_cast<const uint8_t*>(data), len, out); });
}

dmbus_message_t* dmbus_message_create(int type, uint32_t id)
{
    // Only the body-less types can be created; the frame is just a header.
    if (type != dmbus_msg_done && type != dmbus_msg_close && type != dmbus_msg_cancel) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    return guard((dmbus_message_t*) nullptr, [&] {
        auto* msg = new _dmbus_message_t;
        msg->h.type = uint8_t(type);
        msg->h.id = id;
        // The frame is first sized to a zeroed header, which putHeader then fills.
        msg->frame.assign(DMBUS_WIRE_HEADER_SIZE, '\0');
        wire::putHeader(msg->frame, msg->h);
        return msg;
    });
}

dmbus_message_t* dmbus_message_copy(const dmbus_message_t* msg)
{
    if (!msg) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    return guard((dmbus_message_t*) nullptr, [&] {
        // Only header, frame and error are copied; the copy decodes its request, reply or
        // notification again when asked.
        auto* copy = new _dmbus_message_t;
        copy->h = msg->h;
        copy->frame = msg->frame;
        copy->replyError = msg->replyError;
        return copy;
    });
}

void dmbus_message_destroy(dmbus_message_t* msg)
{
    delete msg;
}

int dmbus_message_type(const dmbus_message_t* msg)
{
    return msg ? int(msg->h.type) : int(dmbus_msg_invalid);
}

uint32_t dmbus_message_id(const dmbus_message_t* msg)
{
    return msg ? msg->h.id : 0;
}

bool dmbus_message_setId(dmbus_message_t* msg, uint32_t id)
{
    if (!msg)
        return invalid();
    // The decoded request, if any, gets the same id so the two stay in agreement.
    msg->h.id = id;
    if (msg->request)
        msg->request->id = id;
    return true;
}

uint32_t dmbus_message_uid(const dmbus_message_t* msg)
{
    return msg ? msg->h.uid : 0xFFFFFFFFu;
}

uint32_t dmbus_message_pid(const dmbus_message_t* msg)
{
    return msg ? msg->h.pid : 0;
}

bool dmbus_message_setIdentity(dmbus_message_t* msg, uint32_t uid, uint32_t pid)
{
    if (!msg)
        return invalid();
    msg->h.uid = uid;
    msg->h.pid = pid;
    if (msg->request) {
        msg->request->uid = uid;
        msg->request->pid = pid;
    }
    return true;
}

uint32_t dmbus_message_flags(const dmbus_message_t* msg)
{
    return msg ? msg->h.flags : 0;
}

bool dmbus_message_setFlags(dmbus_message_t* msg, uint32_t flags)
{
    // The header keeps flags in 16 bits, so larger values are refused.
    if (!msg || flags > 0xFFFFu)
        return invalid();
    msg->h.flags = uint16_t(flags);
    return true;
}

uint32_t dmbus_message_error(const dmbus_message_t* msg)
{
    return msg ? msg->replyError : 0;
}

static wire::Reader bodyReader(const dmbus_message_t* msg)
{
    return wire::Reader(reinterpret_cast<const uint8_t*>(msg->frame.data()) + DMBUS_WIRE_HEADER_SIZE,
                        msg->frame.size() - DMBUS_WIRE_HEADER_SIZE);
}

const request_t* dmbus_message_request(dmbus_message_t* msg)
{
    if (!msg || msg->h.type != dmbus_msg_request) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    return guard((const request_t*) nullptr, [&]() -> const request_t* {
        // Decoded on the first call and cached in the message, which frees it.
        if (!msg->request) {
            request_t* req = newRequest(request_type_invalid);
            req->side = request_t::Side::view;
            wire::Reader r = bodyReader(msg);
            if (!decodeRequest(r, req)) {
                freeRequest(req);
                dmbus_error = dmbus_error_protocol;
                return nullptr;
            }
            msg->request = req;
        }
        // Header values are applied on every call, so setId and setIdentity after decoding are
        // reflected too.
        msg->request->id = msg->h.id;
        msg->request->uid = msg->h.uid;
        msg->request->pid = msg->h.pid;
        return msg->request;
    });
}

reply_t* dmbus_message_reply(dmbus_message_t* msg)
{
    if (!msg || msg->h.type != dmbus_msg_reply) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    return guard((reply_t*) nullptr, [&]() -> reply_t* {
        if (!msg->reply) {
            reply_t* reply = reply_create();
            wire::Reader r = bodyReader(msg);
            if (!reply || !r.u32(reply->error) || !decodeItems(r, reply)) {
                reply_destroy(reply);
                dmbus_error = dmbus_error_protocol;
                return nullptr;
            }
            msg->reply = reply;
        }
        return msg->reply;
    });
}

notification_t* dmbus_message_notification(dmbus_message_t* msg)
{
    if (!msg || msg->h.type != dmbus_msg_notification) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    return guard((notification_t*) nullptr, [&]() -> notification_t* {
        if (!msg->notification) {
            wire::Reader r = bodyReader(msg);
            // decodeNotification stores into msg->notification itself.
            if (!decodeNotification(r, &msg->notification)) {
                dmbus_error = dmbus_error_protocol;
                return nullptr;
            }
        }
        return msg->notification;
    });
}

request_t* dmbus_message_takeRequest(dmbus_message_t* msg, peer_info_t* from)
{
    // Getting the view also checks that the message is a request.
    const request_t* view = dmbus_message_request(msg);
    if (!view || !from) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    return guard((request_t*) nullptr, [&]() -> request_t* {
        // The taken request is a separate served, detached copy, so the message keeps its own view
        // and can be destroyed independently.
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
        for (auto* a = argument_valueFirstArgument(&view->params); a; a = argument_valueNextArgument(a)) {
            if (!appendArgument(&req->params, a->name, &a->value)) {
                freeRequest(req);
                dmbus_error = dmbus_error_no_memory;
                return nullptr;
            }
        }
        req->peer = from;
        // When the peer has bus data, the request is recorded in its taken set.
        req->from = busPeer(from, false);
        if (req->from)
            req->from->taken.insert(req);
        req->servedCtx = contextOf(from);
        return req;
    });
}

bool dmbus_message_send(peer_info_t* to, const dmbus_message_t* msg)
{
    if (!to || !msg || msg->frame.size() < DMBUS_WIRE_HEADER_SIZE)
        return invalid();
    return guard(false, [&] {
        // The header anew, the body as it came.
        uint8_t head[DMBUS_WIRE_HEADER_SIZE];
        // The header is rebuilt from h with length frame size minus 4, so id, identity and flag
        // changes reach the wire while the body goes out unchanged.
        wire::putHeader(head, uint32_t(msg->frame.size() - 4), msg->h);
        if (!peerUsable(to))
            return false;
        // Room for the whole frame is checked before either part is written.
        return outputRoom(to, msg->frame.size()) && peer_write(to, head, sizeof head) &&
               peer_write(to, msg->frame.data() + DMBUS_WIRE_HEADER_SIZE, msg->frame.size() - DMBUS_WIRE_HEADER_SIZE);
    });
}

const void* dmbus_message_frame(dmbus_message_t* msg, size_t* len)
{
    if (!msg) {
        if (len)
            *len = 0;
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    // The current header is written into the frame itself, so the returned bytes carry any changes
    // made through the setters.
    wire::putHeader(msg->frame, msg->h);
    if (len)
        *len = msg->frame.size();
    return msg->frame.data();
}
