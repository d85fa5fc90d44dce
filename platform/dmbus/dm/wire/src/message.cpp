// Frames and the message API that relays use.
#include "message.h"

#include "body.h"
#include "guard.h"
#include "link.h"

using namespace dmbus;
using namespace dmbus::wire;

namespace dmbus::wire {

long parseFrame(const uint8_t* data, size_t len, dmbus_message_t** out)
{
    *out = nullptr;
    if (len < 4)
        return 0;
    uint64_t total = (uint64_t(data[0]) << 24 | uint64_t(data[1]) << 16 | uint64_t(data[2]) << 8 | data[3]) + 4;
    if (total > DMBUS_WIRE_MAX_FRAME || total < DMBUS_WIRE_HEADER_SIZE) {
        dmbus_error = dmbus_error_protocol;
        return -1;
    }
    if (len < DMBUS_WIRE_HEADER_SIZE)
        return 0;
    Header h = getHeader(data);
    if (h.version != DMBUS_WIRE_VERSION || h.type < dmbus_msg_request || h.type > dmbus_msg_cancel) {
        dmbus_error = dmbus_error_protocol;
        return -1;
    }
    if (len < total)
        return 0;
    Reader r(data + DMBUS_WIRE_HEADER_SIZE, size_t(total - DMBUS_WIRE_HEADER_SIZE));
    uint32_t replyError = 0;
    if (h.type == dmbus_msg_reply) {
        Reader code = r;
        code.u32(replyError);
    }
    if (!checkBody(r, h.type)) {
        dmbus_error = dmbus_error_protocol;
        return -1;
    }
    auto msg = std::make_unique<_dmbus_message_t>();
    msg->h = h;
    msg->replyError = replyError;
    msg->frame.assign(reinterpret_cast<const char*>(data), size_t(total));
    *out = msg.release();
    return long(total);
}

Reader bodyReader(const dmbus_message_t* msg)
{
    return Reader(reinterpret_cast<const uint8_t*>(msg->frame.data()) + DMBUS_WIRE_HEADER_SIZE,
                  msg->frame.size() - DMBUS_WIRE_HEADER_SIZE);
}

}  // namespace dmbus::wire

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
    if (type != dmbus_msg_done && type != dmbus_msg_close && type != dmbus_msg_cancel) {
        dmbus_error = dmbus_error_invalid_parameter;
        return nullptr;
    }
    return guard((dmbus_message_t*) nullptr, [&] {
        auto* msg = new _dmbus_message_t;
        msg->h.type = uint8_t(type);
        msg->h.id = id;
        msg->frame.assign(DMBUS_WIRE_HEADER_SIZE, '\0');
        putHeader(msg->frame, msg->h);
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

static bool changed(dmbus_message_t* msg)
{
    if (msg->decoded)
        msg->decoded->headerChanged(msg->h);
    return true;
}

bool dmbus_message_setId(dmbus_message_t* msg, uint32_t id)
{
    if (!msg)
        return invalid();
    msg->h.id = id;
    return changed(msg);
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
    return changed(msg);
}

uint32_t dmbus_message_flags(const dmbus_message_t* msg)
{
    return msg ? msg->h.flags : 0;
}

bool dmbus_message_setFlags(dmbus_message_t* msg, uint32_t flags)
{
    if (!msg || flags > 0xFFFFu)
        return invalid();
    msg->h.flags = uint16_t(flags);
    return changed(msg);
}

uint32_t dmbus_message_error(const dmbus_message_t* msg)
{
    return msg ? msg->replyError : 0;
}

bool dmbus_message_send(peer_info_t* to, const dmbus_message_t* msg)
{
    if (!to || !msg || msg->frame.size() < DMBUS_WIRE_HEADER_SIZE)
        return invalid();
    return guard(false, [&] {
        // The header anew, the body as it came.
        uint8_t head[DMBUS_WIRE_HEADER_SIZE];
        putHeader(head, uint32_t(msg->frame.size() - 4), msg->h);
        return sendParts(to, {reinterpret_cast<const char*>(head), sizeof head},
                         std::string_view(msg->frame).substr(DMBUS_WIRE_HEADER_SIZE));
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
    putHeader(msg->frame, msg->h);
    if (len)
        *len = msg->frame.size();
    return msg->frame.data();
}
