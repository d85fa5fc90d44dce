// A bus message: header and whole frame, plus whatever a layer above
// decoded from the body (freed with the message).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <dmbus/dm/message.h>

#include "free_list.h"
#include "wire_codec.h"

namespace dmbus::wire {

// The head of a request: views into its frame.
struct RequestHead {
    uint32_t type = 0;
    std::string_view path, function, pattern, key, username;
    uint32_t depth = 0, attrs = 0, index = 0;
};

// What a layer above made of a body; told when the header changes, so
// that what it shows stays in step.
class Decoded {
public:
    virtual ~Decoded() = default;
    virtual void headerChanged(const Header&) {}
};

// Checks one whole frame in place: the header, and the body by type. Its
// length (> 0), 0 when more bytes are needed (the header, when there, is
// in *h), -1 (dmbus_error_protocol) for a frame that is malformed or too
// large.
// With checkBodies false, the bodies of requests and replies are left to
// the one who decodes them (a reply's error code is still read).
long checkFrame(const uint8_t* data, size_t len, Header* h, uint32_t* replyError, RequestHead* head = nullptr,
                bool checkBodies = true);
// Checks a message's body that the frame check left (see checkFrame): false
// (dmbus_error_protocol) when it is malformed.
bool checkLeft(dmbus_message_t* msg);
// As checkFrame, and a message holding a copy of the frame.
long parseFrame(const uint8_t* data, size_t len, dmbus_message_t** out);
// A checked frame's message, taking over the block that holds it (bytes
// [offset, offset + len) of a block of the loop's).
dmbus_message_t* adoptFrame(const Header& h, uint32_t replyError, char* block, size_t capacity, size_t offset,
                            size_t len);
// Makes msg the message of a checked frame that stays where it lies.
void borrowFrame(dmbus_message_t* msg, const Header& h, uint32_t replyError, const uint8_t* frame, size_t len);

// Moves a request head's views from the frame at from to its copy at to.
void rebaseHead(RequestHead& head, const void* from, const char* to);

// The body (after the header) of a message.
Reader bodyReader(const dmbus_message_t* msg);
// A message that takes msg's frame over, uncopied (msg is left without
// one; a frame msg only borrows is copied); NULL when out of memory (msg
// unchanged).
dmbus_message_t* takeMessage(dmbus_message_t* msg);

}  // namespace dmbus::wire

// Messages come and go once per frame: they are kept for reuse.
struct _dmbus_message_t : dmbus::wire::Pooled<_dmbus_message_t> {
    dmbus::wire::Header h;
    // The whole frame, header included: bytes [off, off + len) of a block
    // of the loop's (connection_takeBlock), so that a large frame goes on
    // from the input buffer it came in without a copy.
    char* block = nullptr;
    size_t cap = 0;
    size_t off = 0;
    size_t len = 0;
    // The frame lies in the input buffer it came in, which is not the
    // message's (a relay's message lives only while it is handled).
    bool borrowed = false;
    uint32_t replyError = 0;
    // A request or reply whose body the frame check left to its decoder.
    bool unchecked = false;
    // A request's head as the frame check found it (type 0: not kept).
    dmbus::wire::RequestHead head;
    std::unique_ptr<dmbus::wire::Decoded> decoded;

    _dmbus_message_t() = default;
    _dmbus_message_t(const _dmbus_message_t&) = delete;
    _dmbus_message_t& operator=(const _dmbus_message_t&) = delete;
    ~_dmbus_message_t();
    char* frame() const { return block + off; }
    // A copy of the bytes in a block of its own; false when out of memory.
    bool assign(const void* data, size_t n);
};
