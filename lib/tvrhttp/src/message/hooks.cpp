// The hooks the upper units register.
#include "message/message_internal.h"

namespace {
// Indexed by the message type, and only the request and reply slots exist. Every access checks the
// type first.
const msg_typeHooks* typeHooks[2];
const msg_bodyHooks* bodyHooks;
}  // namespace

extern "C" {

void msg_setTypeHooks(http_messageType_t type, const msg_typeHooks* hooks)
{
    if (type == HTTP_MSG_REQUEST || type == HTTP_MSG_REPLY)
        typeHooks[type] = hooks;
}

void msg_setBodyHooks(const msg_bodyHooks* hooks)
{
    bodyHooks = hooks;
}

}  // extern "C"

// Null for any other type, and for a type that has registered nothing.
const msg_typeHooks* msg_typeHooksOf(const http_message_t* msg)
{
    if (msg->type != HTTP_MSG_REQUEST && msg->type != HTTP_MSG_REPLY)
        return nullptr;
    return typeHooks[msg->type];
}

const msg_bodyHooks* msg_bodyHooksGet()
{
    return bodyHooks;
}

// Does nothing when the kind has no hooks or no forget hook.
void msg_forgetOwner(http_message_t* msg)
{
    const msg_typeHooks* hooks = msg_typeHooksOf(msg);
    if (hooks && hooks->forget)
        hooks->forget(msg);
}
