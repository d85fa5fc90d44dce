// Frames and the message API that relays use.
#include "message.h"

#include <cstring>
#include <new>
#include <utility>

#include <dmbus/sl/protocol.h>

#include "body.h"
#include "guard.h"
#include "link.h"

using namespace dmbus;
using namespace dmbus::wire;

namespace dmbus::wire {

// Reads the four-byte big-endian length prefix first, then the header, then waits for the whole
// frame, so each stage can refuse a bad frame before the next bytes are awaited; the reply's error
// code is peeked before the body check, and the body is checked last.
long checkFrame(const uint8_t* data, size_t len, Header* h, uint32_t* replyError, RequestHead* head,
                bool checkBodies)
{
    if (len < 4)
        return 0;
    // The prefix counts the bytes after itself, so 4 is added: bytes 00 00 01 00 give a frame of
    // 260 bytes in all. The sum is made in 64 bits, so it cannot wrap.
    uint64_t total = (uint64_t(data[0]) << 24 | uint64_t(data[1]) << 16 | uint64_t(data[2]) << 8 | data[3]) + 4;
    // Checked as soon as the four length bytes are there, so an oversized or impossibly short
    // frame is refused before any of its bytes are waited for.
    if (total > DMBUS_WIRE_MAX_FRAME || total < DMBUS_WIRE_HEADER_SIZE) {
        dmbus_error = dmbus_error_protocol;
        return -1;
    }
    if (len < DMBUS_WIRE_HEADER_SIZE)
        return 0;
    *h = getHeader(data);
    if (h->version != DMBUS_WIRE_VERSION || h->type < dmbus_msg_request || h->type > dmbus_msg_cancel) {
        dmbus_error = dmbus_error_protocol;
        return -1;
    }
    // When this returns 0, *h already holds the header read just above.
    if (len < total)
        return 0;
    Reader r(data + DMBUS_WIRE_HEADER_SIZE, size_t(total - DMBUS_WIRE_HEADER_SIZE));
    *replyError = 0;
    if (h->type == dmbus_msg_reply) {
        // A copy of the reader takes the code, so r still starts at the beginning of the body for
        // checkBody.
        Reader code = r;
        code.u32(*replyError);
    }
    // Only requests and replies may be left unchecked; done, close and cancel are always checked
    // here.
    if (!checkBodies && (h->type == dmbus_msg_reply || h->type == dmbus_msg_request))
        return long(total);
    if (!checkBody(r, h->type, head)) {
        dmbus_error = dmbus_error_protocol;
        return -1;
    }
    return long(total);
}

// On 0 or -1 from checkFrame, *out stays null. Bodies are always checked here, so the message is
// never marked unchecked. A failed copy is thrown as bad_alloc, and the unique_ptr frees the
// half-built message.
long parseFrame(const uint8_t* data, size_t len, dmbus_message_t** out)
{
    *out = nullptr;
    Header h;
    uint32_t replyError = 0;
    long total = checkFrame(data, len, &h, &replyError);
    if (total <= 0)
        return total;
    auto msg = std::make_unique<_dmbus_message_t>();
    msg->h = h;
    msg->replyError = replyError;
    if (!msg->assign(data, size_t(total)))
        throw std::bad_alloc();
    *out = msg.release();
    return total;
}

// Each view keeps its offset from the frame start: a path at from + 12 becomes to + 12.
void rebaseHead(RequestHead& head, const void* from, const char* to)
{
    auto* base = static_cast<const char*>(from);
    for (std::string_view* v : {&head.path, &head.function, &head.pattern, &head.key, &head.username})
        *v = std::string_view(to + (v->data() - base), v->size());
}

// The message owns the block from here and gives it back when destroyed. If the message cannot be
// allocated, the block is given back at once, so the caller's block is not lost either way.
dmbus_message_t* adoptFrame(const Header& h, uint32_t replyError, char* block, size_t capacity, size_t offset,
                            size_t len)
{
    auto* msg = new (std::nothrow) _dmbus_message_t;
    if (!msg) {
        connection_giveBlock(block, capacity);
        return nullptr;
    }
    msg->h = h;
    msg->replyError = replyError;
    msg->block = block;
    msg->cap = capacity;
    msg->off = offset;
    msg->len = len;
    return msg;
}

// Zero capacity and borrowed mark the bytes as the input buffer's, so the destructor does not give
// them back; takeMessage copies such a frame before the message is kept.
void borrowFrame(dmbus_message_t* msg, const Header& h, uint32_t replyError, const uint8_t* frame, size_t len)
{
    msg->h = h;
    msg->replyError = replyError;
    msg->block = reinterpret_cast<char*>(const_cast<uint8_t*>(frame));
    msg->cap = msg->off = 0;
    msg->len = len;
    msg->borrowed = true;
}

// A message not marked unchecked passes at once. Clearing the flag after success makes a second
// call cost nothing.
bool checkLeft(dmbus_message_t* msg)
{
    if (!msg->unchecked)
        return true;
    Reader r = bodyReader(msg);
    if (!checkBody(r, msg->h.type)) {
        dmbus_error = dmbus_error_protocol;
        return false;
    }
    msg->unchecked = false;
    return true;
}

// Needs len of at least DMBUS_WIRE_HEADER_SIZE, because it subtracts the header size from the
// length.
Reader bodyReader(const dmbus_message_t* msg)
{
    return Reader(reinterpret_cast<const uint8_t*>(msg->frame()) + DMBUS_WIRE_HEADER_SIZE,
                  msg->len - DMBUS_WIRE_HEADER_SIZE);
}

// Takes one of two paths: a borrowed frame is copied into a block of out's own and its head
// rebased onto the copy; an owned block changes hands by swap. In both paths msg ends without a
// frame or a head. On failure msg is left as it was.
dmbus_message_t* takeMessage(dmbus_message_t* msg)
{
    auto* out = new (std::nothrow) _dmbus_message_t;
    if (!out)
        return nullptr;
    if (msg->borrowed) {
        RequestHead head = msg->head;
        if (!out->assign(msg->frame(), msg->len)) {
            delete out;
            return nullptr;
        }
        out->h = msg->h;
        out->replyError = msg->replyError;
        out->unchecked = msg->unchecked;
        // A head of type 0 was never kept, so it has no views to move.
        if (head.type) {
            out->head = head;
            rebaseHead(out->head, msg->frame(), out->frame());
        }
        // msg's head would otherwise point into bytes it no longer holds.
        msg->head = RequestHead{};
        msg->block = nullptr;
        msg->len = 0;
        msg->borrowed = false;
        return out;
    }
    out->h = msg->h;
    out->replyError = msg->replyError;
    out->unchecked = msg->unchecked;
    out->head = msg->head;  // the frame moves, its views with it
    msg->head = RequestHead{};
    // The swaps leave msg with out's fresh empty fields, which its destructor gives back as
    // nothing.
    std::swap(out->block, msg->block);
    std::swap(out->cap, msg->cap);
    std::swap(out->off, msg->off);
    std::swap(out->len, msg->len);
    return out;
}

}  // namespace dmbus::wire

_dmbus_message_t::~_dmbus_message_t()
{
    if (!borrowed)
        connection_giveBlock(block, cap);
}

// The new block is filled before the old one is given back, so data may point into this message's
// own frame. The head is reset because its views pointed into the old bytes. On failure the
// message is unchanged.
bool _dmbus_message_t::assign(const void* data, size_t n)
{
    size_t c = 0;
    char* b = static_cast<char*>(connection_takeBlock(n, &c));
    if (!b)
        return false;
    std::memcpy(b, data, n);
    if (!borrowed)
        connection_giveBlock(block, cap);
    borrowed = false;
    block = b;
    cap = c;
    off = 0;
    len = n;
    head = dmbus::wire::RequestHead{};
    return true;
}

long dmbus_message_parse(const void* data, size_t len, dmbus_message_t** out)
{
    if (!data || !out) {
        dmbus_error = dmbus_error_invalid_parameter;
        return -1;
    }
    return guard(-1L, [&] { return parseFrame(static_cast<const uint8_t*>(data), len, out); });
}

// Only the header-only types can be made here. The length written is the header size less the four
// prefix bytes, because the prefix counts only what follows it (see checkFrame).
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
        uint8_t head[DMBUS_WIRE_HEADER_SIZE];
        putHeader(head, DMBUS_WIRE_HEADER_SIZE - 4, msg->h);
        if (!msg->assign(head, sizeof head)) {
            delete msg;
            throw std::bad_alloc();
        }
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
        // The unique_ptr frees the copy if assign throws. The head is not carried over, because
        // assign resets it.
        std::unique_ptr<_dmbus_message_t> own(copy);
        copy->h = msg->h;
        copy->replyError = msg->replyError;
        copy->unchecked = msg->unchecked;
        if (!copy->assign(msg->frame(), msg->len))
            throw std::bad_alloc();
        return own.release();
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

// Keeps a layer's decoded view in step with header edits. It always returns true, so each setter
// returns its result directly.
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
    // A null message gives all ones, not 0, since 0 is a valid uid (root).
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
    // The header holds flags in 16 bits, so wider values are refused rather than cut.
    if (!msg || flags > 0xFFFFu)
        return invalid();
    msg->h.flags = uint16_t(flags);
    return changed(msg);
}

uint32_t dmbus_message_error(const dmbus_message_t* msg)
{
    return msg ? msg->replyError : 0;
}

// The setters change only h, so the header is written back into the frame here, before sending, to
// carry those edits.
bool dmbus_message_send(peer_info_t* to, const dmbus_message_t* msg)
{
    if (!to || !msg || msg->len < DMBUS_WIRE_HEADER_SIZE)
        return invalid();
    return guard(false, [&] {
        // The header anew in the frame's own bytes (they are the message's
        // to write, as dmbus_message_frame does), the body as it came.
        putHeader(msg->frame(), msg->len, msg->h);
        return sendFrame(to, std::string_view(msg->frame(), msg->len));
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
    // Writes h into the frame first, so the bytes returned carry any setter's edits.
    putHeader(msg->frame(), msg->len, msg->h);
    if (len)
        *len = msg->len;
    return msg->frame();
}
