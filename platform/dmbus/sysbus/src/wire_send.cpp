#include "wire_send.h"

#include <dmbus/dm/serve.h>
#include <dmbus/dm/wire.h>

namespace sysbus {

bool sendEmpty(peer_info_t* peer, int type, uint32_t id)
{
    dmbus_message_t* msg = dmbus_message_create(type, id);
    if (!msg)
        return false;
    bool ok = dmbus_message_send(peer, msg);
    dmbus_message_destroy(msg);
    return ok;
}

bool writeErrorItem(peer_info_t* peer, request_t* own, uint32_t code, const char* info)
{
    bool ok = dmbus_replyBegin(peer, own, code);
    ok = ok && dmbus_writeError(peer, own, code, nullptr, info);
    return dmbus_replyEnd(peer, own) && ok;
}

}  // namespace sysbus
