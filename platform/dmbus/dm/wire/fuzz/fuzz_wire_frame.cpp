// Feeds arbitrary bytes to the frame check in both of its forms: whole, as
// a relay runs it, and with request and reply bodies left to the reader
// that decodes them, as a context runs it. A frame must fare the same
// either way (taken with the same length and header, or refused), and the
// request head the whole check keeps must be the one read afterwards.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "body.h"
#include "message.h"

using namespace dmbus::wire;

namespace {

bool sameHead(const RequestHead& a, const RequestHead& b)
{
    return a.type == b.type && a.path == b.path && a.function == b.function && a.pattern == b.pattern &&
           a.key == b.key && a.username == b.username && a.depth == b.depth && a.attrs == b.attrs &&
           a.index == b.index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t off = 0;
    while (off < size) {
        Header whole, lazy;
        uint32_t wholeError = 0, lazyError = 0;
        RequestHead head;
        long n = checkFrame(data + off, size - off, &whole, &wholeError, &head);
        long m = checkFrame(data + off, size - off, &lazy, &lazyError, nullptr, false);
        if (m <= 0) {
            // The header alone refuses or wants more: so does the whole check.
            if (n != m)
                __builtin_trap();
            break;
        }
        if (lazy.type != whole.type && n > 0)
            __builtin_trap();
        // What the whole check decides about the body, the later one decides.
        dmbus_message_t* msg = nullptr;
        if (parseFrame(data + off, size_t(m), &msg) != n)
            __builtin_trap();
        if (lazy.type == dmbus_msg_request || lazy.type == dmbus_msg_reply) {
            Reader r(data + off + DMBUS_WIRE_HEADER_SIZE, size_t(m) - DMBUS_WIRE_HEADER_SIZE);
            if (checkBody(r, lazy.type) != (n > 0))
                __builtin_trap();
        }
        if (n > 0 && (n != m || wholeError != lazyError))
            __builtin_trap();
        if (n < 0 && lazy.type != dmbus_msg_request && lazy.type != dmbus_msg_reply)
            __builtin_trap();  // the other types are checked whole either way
        if (msg) {
            RequestHead again;
            if (whole.type == dmbus_msg_request && (!requestHead(msg, again) || !sameHead(head, again)))
                __builtin_trap();
            dmbus_message_destroy(msg);
        }
        if (n <= 0)
            break;
        off += size_t(n);
    }
    return 0;
}
