#include "link.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <type_traits>

#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>
#include <dmbus/utils/error.h>
#include <tvrtrace/tvrtrace.h>

#include "guard.h"
#include "message.h"

namespace dmbus::wire {

namespace {

bool onOpened(peer_info_t* peer, void* ctx)
{
    return guard(false, [&] {
        auto* link = static_cast<Link*>(ctx);
        link->chargePeer(peer);
        return link->opened(peer);
    });
}

// A frame this big that is not whole yet gets the room for all of it at
// once, and is then read in place and handed on in its own buffer.
constexpr size_t kReserveFrom = 64 * 1024;
// A frame this big leaves in the buffer it came in (the loop hands the
// buffer itself over), also where frames are otherwise handled in place.
constexpr size_t kTakeFrom = 64 * 1024;

// Where frames are handled in place, one message serves the frames of a
// read in turn, and the check writes a request's head straight into it (a
// request's check writes all of it; other frames leave it at type 0).
struct HeadOnly {
    RequestHead head;
};

template <bool InPlace>
bool readFrames(Link* link, peer_info_t* peer)
{
    bool took = false;
    const bool decodes = link->decodesBodies();
    // Bytes of the frames handled where they lie: they leave the
    // buffer together, before anything else takes from it.
    size_t used = 0;
    auto consumeUsed = [&] {
        if (used)
            peer_consumeInput(peer, used);
        used = 0;
    };
    std::conditional_t<InPlace, _dmbus_message_t, HeadOnly> slot;
    RequestHead& head = slot.head;
    size_t left = 0;  // bytes of a frame under way, once the whole ones have left
    for (;;) {
        size_t len = 0;
        auto* data = static_cast<const uint8_t*>(peer_inputData(peer, &len));
        if (!data || len <= used)
            break;
        data += used;
        len -= used;
        Header h;
        uint32_t replyError = 0;
        head.type = 0;
        long n = checkFrame(data, len, &h, &replyError, decodes ? nullptr : &head, !decodes);
        if (n < 0)
            return false;  // a malformed or hostile frame ends this peer and nothing else
        if (n == 0) {
            consumeUsed();
            left = len;
            if (len >= 4) {
                size_t total = (size_t(data[0]) << 24 | size_t(data[1]) << 16 | size_t(data[2]) << 8 | data[3]) + 4;
                if (total >= kReserveFrom && !peer_reserveInput(peer, total))
                    return true;  // closed for the buffer budget
            }
            break;
        }
        if (h.type == dmbus_msg_request && !link->accepting(peer)) {
            consumeUsed();
            return holdInput(link, peer);
        }
        took = true;
        if (InPlace && size_t(n) < kTakeFrom) {
            if constexpr (InPlace) {
                _dmbus_message_t& msg = slot;
                msg.decoded.reset();
                borrowFrame(&msg, h, replyError, data, size_t(n));
                msg.unchecked = decodes && (h.type == dmbus_msg_reply || h.type == dmbus_msg_request);
                // its head's views are into the frame already
                used += size_t(n);
                if (!link->message(peer, &msg))
                    return false;
            }
        } else {
            consumeUsed();
            size_t cap = 0, off = 0;
            char* block = static_cast<char*>(peer_takeInput(peer, size_t(n), &cap, &off));
            if (!block)
                throw std::bad_alloc();
            std::unique_ptr<dmbus_message_t> msg(adoptFrame(h, replyError, block, cap, off, size_t(n)));
            if (!msg)
                throw std::bad_alloc();
            msg->unchecked = decodes && (h.type == dmbus_msg_reply || h.type == dmbus_msg_request);
            if (head.type) {
                msg->head = head;
                rebaseHead(msg->head, data, msg->frame());
            }
            if (!link->message(peer, msg.get()))
                return false;
        }
        int t = peer_type(peer);
        if (t == peer_type_deleted)
            return true;
        if (t == peer_type_closed) {
            consumeUsed();  // as a frame taken out would have left
            return true;
        }
    }
    consumeUsed();
    link->afterRead(peer, left > 0, took);
    return true;
}

bool onReadable(peer_info_t* peer, void* ctx)
{
    auto* link = static_cast<Link*>(ctx);
    return guard(false, [&] { return link->framesInPlace() ? readFrames<true>(link, peer) : readFrames<false>(link, peer); });
}

void onClosed(peer_info_t* peer, void* ctx)
{
    guard(0, [&] {
        auto* link = static_cast<Link*>(ctx);
        link->forget(peer);
        link->unhold(peer);
        link->closed(peer);
        return 0;
    });
}

void onPass(connection_info_t*, void* ctx)
{
    guard(0, [&] {
        static_cast<Link*>(ctx)->pass();
        return 0;
    });
}

void onDrained(peer_info_t* peer, void* ctx)
{
    guard(0, [&] {
        static_cast<Link*>(ctx)->drained(peer);
        return 0;
    });
}

const connection_protocol_t kOps = {onOpened, onOpened, onReadable, onClosed, onPass, onDrained};

}  // namespace

bool holdInput(Link* link, peer_info_t* peer)
{
    if (!peer_pauseInput(peer, true))
        return false;
    // Whole frames wait: no frame clock runs for them.
    link->forget(peer);
    if (!link->holding(peer))
        link->held_.push_back(peer);
    return true;
}

void Link::chargePeer(peer_info_t* peer)
{
    peer_principal_t who{};
    if (peer_isClient(peer))
        who.flags = PEER_PRINCIPAL_RESERVED;
    else if (!peer_socketPrincipal(peer, &who))
        return;  // it stays with the peers of no principal
    else if (who.kind == peer_principal_uid && reservedUser(who.key))
        who.flags = PEER_PRINCIPAL_RESERVED;
    peer_setPrincipal(peer, &who);
}

bool reservedUser(uint64_t uid)
{
    return uid == 0 || uid == ::geteuid();
}

bool Link::accepting(peer_info_t* peer)
{
    return peer_outputPending(peer) < kServeMark;
}

bool Link::holding(peer_info_t* peer) const
{
    return std::find(held_.begin(), held_.end(), peer) != held_.end();
}

void Link::unhold(peer_info_t* peer)
{
    std::erase(held_, peer);
}

void Link::pass()
{
    for (size_t i = 0; i < held_.size();) {
        peer_info_t* peer = held_[i];
        if (accepting(peer)) {
            held_.erase(held_.begin() + long(i));
            peer_pauseInput(peer, false);
        } else {
            i++;
        }
    }
    afterPass();
}

bool Link::attach(connection_info_t* con)
{
    return connection_setProtocol(con, &kOps, this) && connection_setBufferBudget(con, limits_.budget);
}

Link* Link::of(connection_info_t* con)
{
    return con ? static_cast<Link*>(connection_protocolContext(con)) : nullptr;
}

bool peerUsable(peer_info_t* peer)
{
    if (!peer || peer_type(peer) != peer_type_connection || peer_isRaw(peer)) {
        dmbus_error = dmbus_error_not_connected;
        return false;
    }
    return true;
}

bool outputRoom(peer_info_t* peer, size_t len)
{
    if (peer_outputPending(peer) + len <= DMBUS_WIRE_MAX_QUEUED)
        return true;
    TRACE_ERROR("Bus peer %d does not read its output, closing it", peer_getFd(peer));
    peer_close(peer);
    dmbus_error = dmbus_error_connection_closed;
    return false;
}

bool sendParts(peer_info_t* peer, std::string_view head, std::string_view rest)
{
    if (!peerUsable(peer))
        return false;
    size_t total = head.size() + rest.size();
    if (total > DMBUS_WIRE_MAX_FRAME) {
        dmbus_error = dmbus_error_out_of_range;
        return false;
    }
    if (!outputRoom(peer, total))
        return false;
    if (peer_write(peer, head.data(), head.size()) && (rest.empty() || peer_write(peer, rest.data(), rest.size())))
        return true;
    if (peer_type(peer) == peer_type_closed)
        dmbus_error = dmbus_error_connection_closed;  // over the buffer budget
    return false;
}

bool sendFrame(peer_info_t* peer, std::string_view frame)
{
    return sendParts(peer, frame, {});
}

bool sendFrame(peer_info_t* peer, Writer& w, const Header& h)
{
    if (!peerUsable(peer))
        return false;
    if (w.overflow()) {
        dmbus_error = dmbus_error_out_of_range;
        return false;
    }
    if (!outputRoom(peer, w.size()))
        return false;
    FrameBuffer frame = w.take(h);
    size_t len = frame.size(), cap = 0;
    char* block = frame.take(&cap);
    if (peer_writeBlock(peer, block, cap, 0, len))
        return true;
    if (peer_type(peer) == peer_type_closed)
        dmbus_error = dmbus_error_connection_closed;  // over the buffer budget
    return false;
}

bool relay(peer_info_t* peer, dmbus_message_t* msg)
{
    if (!peerUsable(peer))
        return false;
    if (!outputRoom(peer, msg->len))
        return false;
    // The header anew in place, and the block goes on as it came (a
    // borrowed frame is copied into the queue).
    putHeader(msg->frame(), msg->len, msg->h);
    if (msg->borrowed) {
        if (peer_write(peer, msg->frame(), msg->len))
            return true;
        if (peer_type(peer) == peer_type_closed)
            dmbus_error = dmbus_error_connection_closed;
        return false;
    }
    size_t cap = msg->cap, off = msg->off, len = msg->len;
    char* block = msg->block;
    msg->block = nullptr;
    msg->cap = msg->off = msg->len = 0;
    if (peer_writeBlock(peer, block, cap, off, len))
        return true;
    if (peer_type(peer) == peer_type_closed)
        dmbus_error = dmbus_error_connection_closed;
    return false;
}

bool sendEmpty(peer_info_t* peer, int type, uint32_t id)
{
    Header h;
    h.type = uint8_t(type);
    h.id = id;
    uint8_t frame[DMBUS_WIRE_HEADER_SIZE];
    putHeader(frame, DMBUS_WIRE_HEADER_SIZE - 4, h);
    return sendFrame(peer, {reinterpret_cast<const char*>(frame), sizeof frame});
}

}  // namespace dmbus::wire
