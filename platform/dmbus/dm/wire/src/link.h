// The bus protocol's framing on the peers of one connection: bytes in are
// cut into checked messages for the link's owner, frames out are queued
// under the per-peer output cap. Both the bus context and the system-bus
// router stand on it.
#pragma once

#include <cstdint>
#include <string_view>

#include <dmbus/dm/message.h>
#include <dmbus/sl/types.h>

namespace dmbus::wire {

class Link {
public:
    virtual ~Link() = default;
    // Makes the link the protocol of con's peers (those the program does
    // not drive itself).
    bool attach(connection_info_t* con);
    // The link whose protocol runs con, if any.
    static Link* of(connection_info_t* con);

    // A bus peer came (accepted on a listen socket or connected). false:
    // it is destroyed.
    virtual bool opened(peer_info_t* peer) = 0;
    // One checked message, valid during the call. false ends the peer (a
    // body that does not decode, as a malformed frame does).
    virtual bool message(peer_info_t* peer, dmbus_message_t* msg) = 0;
    // The peer is being destroyed.
    virtual void closed(peer_info_t* peer) = 0;
};

// A connection peer the protocol owns (not raw, closed or deleted).
bool peerUsable(peer_info_t* peer);
// Whether len more bytes may be queued for a bus peer; a peer whose output
// would pass DMBUS_WIRE_MAX_QUEUED is closed instead.
bool outputRoom(peer_info_t* peer, size_t len);
// Queues one whole frame (or one made of two parts).
bool sendFrame(peer_info_t* peer, std::string_view frame);
bool sendParts(peer_info_t* peer, std::string_view head, std::string_view rest);
// done, close or cancel under id.
bool sendEmpty(peer_info_t* peer, int type, uint32_t id);

}  // namespace dmbus::wire
