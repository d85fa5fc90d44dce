// A bus message: header and whole frame, plus whatever a layer above
// decoded from the body (freed with the message).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <dmbus/dm/message.h>

#include "wire_codec.h"

namespace dmbus::wire {

// What a layer above made of a body; told when the header changes, so
// that what it shows stays in step.
class Decoded {
public:
    virtual ~Decoded() = default;
    virtual void headerChanged(const Header&) {}
};

// Parses one whole frame: the header checked, the body checked by type.
// Bytes taken (> 0), 0 when more are needed, -1 (dmbus_error_protocol) for
// a frame that is malformed or too large.
long parseFrame(const uint8_t* data, size_t len, dmbus_message_t** out);

// The body (after the header) of a message.
Reader bodyReader(const dmbus_message_t* msg);

}  // namespace dmbus::wire

struct _dmbus_message_t {
    dmbus::wire::Header h;
    std::string frame;  // whole frame, header included
    uint32_t replyError = 0;
    std::unique_ptr<dmbus::wire::Decoded> decoded;
};
