// The reply record, its life cycle and the hooks the message layer calls.
#include "message/message_internal.h"
#include "reply/reply_internal.h"
#include "trace.h"

#include <cstdint>
#include <cstdlib>

using namespace tvrhttp;

namespace {

// Treats msg as the reply that holds it. This is valid only when msg is the message at the start
// of an http_reply_t, so the hooks below must only be given a reply's message.
http_reply_t* asReply(http_message_t* msg)
{
    return reinterpret_cast<http_reply_t*>(msg);
}

// Status 0 marks a reply with no status line: rp_formatHead then refuses to write a head, and
// http_replyStatusCodeSet skips removing an old line. The phrase pointer is dropped because it may
// point into the message buffer.
void forget(http_message_t* msg)
{
    http_reply_t* rp = asReply(msg);
    rp->statusCode = static_cast<http_statusCode_t>(0);
    rp->reasonPhrase = nullptr;
}

// The registration object is built at static initialisation and hands this table (factory, grow,
// body test, forget) to the message layer under HTTP_MSG_REPLY.
const msg_typeHooks hooks = {rp_factory, rp_grow, rp_hasBody, forget};
const msg_typeRegistration registration(HTTP_MSG_REPLY, &hooks);

}  // namespace

extern "C" {

int rp_factory(http_message_t* msg, char* status, char* phrase)
{
    http_reply_t* rp = asReply(msg);
    // The type is set before validation, so a refused status line still leaves the message typed
    // as a reply.
    msg->type = HTTP_MSG_REPLY;
    // Because && short-circuits, each character is read only after the one before it matched. For
    // example, "20" stops at its terminator in status[2], and "2000" fails on status[3].
    bool digits = status[0] >= '1' && status[0] <= '5' && status[1] >= '0' && status[1] <= '9' &&
                  status[2] >= '0' && status[2] <= '9' && status[3] == '\0';
    if (!digits) {
        HT_ERROR(zone::reply, "invalid status code");
        return -1;
    }
    // "404" gives 4*100 + 0*10 + 4 = 404. The phrase pointer is stored as given, not copied, which
    // is why rp_grow has to move it.
    rp->statusCode = static_cast<http_statusCode_t>((status[0] - '0') * 100 + (status[1] - '0') * 10 + status[2] - '0');
    rp->reasonPhrase = phrase;
    return 0;
}

int rp_grow(http_message_t* msg, size_t size)
{
    http_reply_t* rp = asReply(msg);
    auto from = reinterpret_cast<uintptr_t>(msg->_buffer);
    auto oldSize = static_cast<size_t>(msg->_bufSize);
    if (msg_grow(msg, size) != 0)
        return -1;
    // The subtraction is unsigned, so a phrase outside the old buffer (for example one from the
    // status table) wraps or lands past oldSize and is left alone. Only a phrase inside the buffer
    // is rebased to the same offset in the new one.
    uintptr_t offset = reinterpret_cast<uintptr_t>(rp->reasonPhrase) - from;
    if (rp->reasonPhrase && offset < oldSize)
        rp->reasonPhrase = msg->_buffer + offset;
    return 0;
}

int rp_hasBody(http_message_t* msg)
{
    http_reply_t* rp = asReply(msg);
    int code = static_cast<int>(rp->statusCode);
    // For example, 304 gives 0, a 200 answering HEAD gives 0, and a 200 answering GET gives 1.
    if ((code >= 100 && code < 200) || code == 204 || code == 304)
        return 0;
    return rp->requestMethod != HTTP_METHOD_HEAD;
}

TVRHTTP_API void http_replyInitialize(http_reply_t* rp)
{
    if (rp)
        rp->message.type = HTTP_MSG_REPLY;
}

TVRHTTP_API http_reply_t* http_replyCreate(void)
{
    // calloc zeroes the record: status 0 (no status line), a null phrase, and version 0.0, which
    // the send paths turn into 1.1.
    auto* rp = static_cast<http_reply_t*>(calloc(1, sizeof(http_reply_t)));
    if (!rp) {
        HT_ERROR(zone::reply, "unable to allocate reply: %m");
        return nullptr;
    }
    http_replyInitialize(rp);
    return rp;
}

// Releases the message's resources but not the record, for replies embedded in another structure.
// http_replyDestroy adds the free for replies from http_replyCreate.
TVRHTTP_API void http_replyCleanup(http_reply_t* rp)
{
    if (rp)
        http_msgCleanup(&rp->message);
}

TVRHTTP_API void http_replyDestroy(http_reply_t* rp)
{
    if (!rp)
        return;
    http_replyCleanup(rp);
    free(rp);
}

TVRHTTP_API void http_replyReset(http_reply_t* rp)
{
    if (rp)
        http_msgReset(&rp->message);
}

}  // extern "C"
