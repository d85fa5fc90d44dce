// The bus protocol's framing on the peers of one connection: bytes in are
// cut into checked messages for the link's owner, frames out are queued
// under the per-peer output cap. Both the bus context and the system-bus
// router stand on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <dmbus/dm/message.h>
#include <dmbus/sl/timer.h>
#include <dmbus/sl/types.h>

#include "wire_codec.h"

namespace dmbus::wire {

// What the link's peers may hold and take.
struct LinkLimits {
    // Bytes buffered in and out across the connection's peers; past it the
    // peers holding the most are closed (0: no limit).
    size_t budget = size_t(64) << 20;
    // A frame that has started must be whole within this many milliseconds
    // on a peer that came to us (0: no limit). Idle peers wait for ever.
    uint32_t frameTimeoutMs = 5000;
};

class Link {
public:
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    virtual ~Link();
    // Before attach.
    void setLimits(const LinkLimits& limits) { limits_ = limits; }
    // Makes the link the protocol of con's peers (those the program does
    // not drive itself).
    bool attach(connection_info_t* con);
    // The link whose protocol runs con, if any.
    static Link* of(connection_info_t* con);

    // A bus peer came (accepted on a listen socket or connected). false:
    // it is destroyed.
    virtual bool opened(peer_info_t* peer) = 0;
    // Who its bytes are charged to in the buffer budget, set before
    // opened(): by default the uid of a local peer, the address of a TCP
    // one, and reserved for root, our own user (reservedUser) and a peer
    // we connected to (our system bus), which never go for another's bytes.
    virtual void chargePeer(peer_info_t* peer);
    // One checked message, valid during the call. false ends the peer (a
    // body that does not decode, as a malformed frame does).
    virtual bool message(peer_info_t* peer, dmbus_message_t* msg) = 0;
    // The peer is being destroyed.
    virtual void closed(peer_info_t* peer) = 0;

    // Whether message() checks the bodies of requests and replies itself,
    // as it decodes them (the link then checks only their header): a body is
    // read once. Whatever it does not decode, it checks as the link would
    // have (checkLeft).
    virtual bool decodesBodies() const { return false; }

    // Whether message() is done with every message when it returns and
    // runs no loop pass inside: then a frame is handed over where it lies
    // in the peer's input buffer (a message that is kept copies it), and
    // the frames of one read leave the buffer together.
    virtual bool framesInPlace() const { return false; }

    // Back-pressure: whether the next request of the peer may be taken
    // now. Until it may, the peer's input waits unread (the loop no longer
    // reads it), and the check is made again after every pass. By default,
    // while less than kServeMark bytes wait to go out to it.
    virtual bool accepting(peer_info_t* peer);
    // Peers whose input waits for accepting().
    bool holding(peer_info_t* peer) const;
    void unhold(peer_info_t* peer);

    // The frame clock (link_deadline.cpp). After a read: whether part of a
    // frame is left, and whether whole frames came before it (then that
    // part started in this read).
    void afterRead(peer_info_t* peer, bool partial, bool tookFrames);
    void forget(peer_info_t* peer);

    // After each pass: held peers that may go on are read again, then
    // afterPass.
    void pass();
    virtual void afterPass() {}
    // The peer's output queue went empty (on the pass after).
    virtual void drained(peer_info_t* peer) {}

private:
    friend bool holdInput(Link* link, peer_info_t* peer);
    using Started = std::list<std::pair<peer_info_t*, int64_t>>;
    void drop(std::unordered_map<peer_info_t*, Started::iterator>::iterator it);
    void arm(uint32_t ms);
    static void onExpiry(dmbus_timer_t* timer, void* self);
    void expire();

    LinkLimits limits_;
    // Peers with a frame under way and when it started, oldest first: the
    // one timer waits for the oldest, and idle peers are in neither.
    Started started_;
    std::unordered_map<peer_info_t*, Started::iterator> partial_;
    dmbus_timer_t* expiry_ = nullptr;
    bool armed_ = false;
    std::vector<peer_info_t*> held_;
};

// Output to one peer past which a link takes no further request from it
// until that output has gone (the answers in the pipe are enough to keep
// its reader busy).
constexpr size_t kServeMark = 1u << 20;

// A connection peer the protocol owns (not raw, closed or deleted).
bool peerUsable(peer_info_t* peer);
// Root or our own user: its peers are charged as reserved.
bool reservedUser(uint64_t uid);
// Whether len more bytes may be queued for a bus peer; a peer whose output
// would pass DMBUS_WIRE_MAX_QUEUED is closed instead.
bool outputRoom(peer_info_t* peer, size_t len);
// Queues one whole frame (or one made of two parts).
bool sendFrame(peer_info_t* peer, std::string_view frame);
bool sendParts(peer_info_t* peer, std::string_view head, std::string_view rest);
// Queues the writer's frame; its block goes along (a large one uncopied).
bool sendFrame(peer_info_t* peer, Writer& w, const Header& h);
// Passes a received message on as it is now (its header written anew);
// its frame goes along uncopied, and the message is left without one.
bool relay(peer_info_t* peer, dmbus_message_t* msg);
// done, close or cancel under id.
bool sendEmpty(peer_info_t* peer, int type, uint32_t id);

}  // namespace dmbus::wire
