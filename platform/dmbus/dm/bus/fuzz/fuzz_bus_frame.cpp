// Feeds arbitrary bytes to the frame parser and decodes whatever it
// accepts, the way a receiving context would. A request is decoded by the
// parser itself, so an accepted one must be there; reply and notification
// bodies may still fail to decode (a value that does not fit its declared
// type), which makes the receiver end that peer.
#include <cstddef>
#include <cstdint>

#include <dmbus/dmbus.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t off = 0;
    while (off < size) {
        dmbus_message_t* msg = nullptr;
        long n = dmbus_message_parse(data + off, size - off, &msg);
        if (n <= 0)
            break;
        off += size_t(n);
        switch (dmbus_message_type(msg)) {
        case dmbus_msg_request:
            if (!dmbus_message_request(msg))
                __builtin_trap();
            break;
        case dmbus_msg_reply:
            if (reply_t* r = dmbus_message_reply(msg))
                for (reply_item_t* it = reply_firstItem(r); it; it = reply_nextItem(it))
                    if (object_t* o = reply_item_object(it))
                        (void) object_parameterCount(o);
            break;
        case dmbus_msg_notification:
            dmbus_message_notification(msg);
            break;
        default:
            break;
        }
        dmbus_message_destroy(msg);
    }
    return 0;
}
