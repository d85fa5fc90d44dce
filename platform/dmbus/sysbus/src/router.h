// The system-bus router: the bus framing on its connection's peers, every
// message relayed by the router itself. It stands on the wire layer and
// the loop only, never on the data model.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <dmbus/dm/message.h>
#include <dmbus/sl/timer.h>
#include <dmbus/sl/types.h>

#include "link.h"

#include "body.h"
#include "registry.h"

namespace sysbus {

struct Route;

// One forwarded copy of a request, at one server, under the router's id.
struct Leg {
    Route* route = nullptr;
    PeerState* server = nullptr;
    uint32_t id = 0;
    bool done = false;
};

// One request of a client, under the client's id.
struct Route {
    PeerState* client = nullptr;
    uint32_t id = 0;
    bool subscription = false;  // a notification bit: open until closed
    bool doneSent = false;
    // Sent to every server: the router answers the client in its own name
    // too (error items for servers lost on the way, the one done).
    bool fanout = false;
    std::vector<std::unique_ptr<Leg>> legs;

    size_t pending() const;
};

// What the router knows of one peer, whether it calls or serves or both.
struct PeerState {
    peer_info_t* peer = nullptr;
    uint32_t uid = dmbus::wire::kEverybody;  // SO_PEERCRED; "everybody" without
    uint32_t pid = 0;
    std::string app;     // the name of its application-started notification
    std::string ns;      // its namespace
    std::string session; // the user name of its open session (grants nothing)
    bool refused = false;  // its announcement got it no name: its stop means nothing to others
    bool serving = false;  // it serves names: its link is drained whatever it owes
    size_t waiting = 0;    // its requests whose answer is not complete yet
    // Its answers have waited past its cap since this time (ms, 0: they do
    // not), when stuckBytes of them were left.
    int64_t stuckSince = 0;
    size_t stuckBytes = 0;
    uint32_t nextId = 1;
    std::unordered_map<uint32_t, std::unique_ptr<Route>> routes;  // its requests
    std::unordered_map<uint32_t, Leg*> legs;                      // requests it serves for others
};

class Router final : public dmbus::wire::Link {
public:
    explicit Router(connection_info_t* con);
    ~Router() override;
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Takes over the bus peers of the connection.
    bool attach();
    // The listen socket ($DMBUS_SYSTEM or the default path).
    peer_info_t* listen(const char* path);

    // How long a client's answers may wait past its cap without it taking
    // any before it is closed (0: no limit).
    void setStallTimeout(uint32_t ms) { stallMs_ = ms; }

    const Registry& registry() const { return registry_; }
    size_t peerCount() const { return peers_.size(); }

    bool opened(peer_info_t* peer) override;
    bool message(peer_info_t* from, dmbus_message_t* msg) override;
    void closed(peer_info_t* peer) override;
    bool accepting(peer_info_t* peer) override;
    void afterPass() override;

private:
    PeerState* state(peer_info_t* peer);
    void dispatch(PeerState* from, dmbus_message_t* msg);

    // routing.cpp
    void request(PeerState* from, dmbus_message_t* msg);
    bool forward(Route* route, PeerState* server, dmbus_message_t* msg);
    void reply(PeerState* server, dmbus_message_t* msg);
    void legDone(PeerState* server, uint32_t id);
    void legCancelled(Leg* leg, bool serverGone);
    void clientClose(PeerState* client, uint32_t id);
    void closeRoute(Route* route);
    void dropRoute(Route* route);
    void finishIfComplete(Route* route);
    uint32_t newId(PeerState* server);

    // fanout.cpp
    void fanOut(PeerState* from, dmbus_message_t* msg, std::unique_ptr<Route> route);
    void answerRoot(PeerState* from, dmbus_message_t* msg, uint32_t attrs);
    void answerError(PeerState* from, dmbus_message_t* msg, uint32_t code, const char* info, bool done);

    // session.cpp
    void identify(PeerState* ps);
    void openSession(PeerState* from, const dmbus::wire::RequestHead& view, uint32_t id);

    // notify.cpp
    void notification(PeerState* from, dmbus_message_t* msg);
    struct Note;
    // The names of the announcement that others already serve (empty when
    // all are taken on); false when it may not announce at all.
    bool started(PeerState* from, const Note& n, std::vector<std::string>& refused);
    void refuse(PeerState* from, const std::vector<std::string>& names);
    void stopping(PeerState* from);
    void broadcast(PeerState* from, dmbus_message_t* msg, const std::string& target);

    // pressure.cpp: answers that pile up at a client hold its requests
    // back, and close it when it stays stuck or passes the cap.
    // Whether len more bytes may be queued for ps (false: it was closed).
    bool roomFor(PeerState* ps, size_t len);
    // After output was queued for ps: starts watching a client whose
    // answers passed its cap.
    void watchOutput(PeerState* ps);
    // Clients that took their answers leave the watch, those that took
    // some start their clock again; with expire, those whose clock ran out
    // are closed.
    void refreshStuck(bool expire);
    static void onStallTimer(dmbus_timer_t* timer, void* self);
    void armStallTimer(uint32_t ms);
    void closeClient(PeerState* ps);

    // peers
    void peerGone(PeerState* ps);
    // Serving top-level names and changing settings are for processes of
    // root or of the user the bus runs as.
    bool privileged(const PeerState* ps) const;

    connection_info_t* con_;
    uint32_t ownUid_;
    Registry registry_;
    std::unordered_map<peer_info_t*, std::unique_ptr<PeerState>> peers_;
    uint32_t stallMs_ = 10000;
    std::vector<PeerState*> stuck_;  // clients with answers past their cap
    dmbus_timer_t* stallTimer_ = nullptr;
};

}  // namespace sysbus
