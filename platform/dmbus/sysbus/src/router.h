// The system-bus router: the bus framing on its connection's peers, every
// message relayed by the router itself. It stands on the wire layer and
// the loop only, never on the data model.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dmbus/dm/message.h>
#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>
#include <dmbus/sl/timer.h>
#include <dmbus/sl/types.h>

#include "link.h"

#include "body.h"
#include "free_list.h"
#include "refusals.h"
#include "registry.h"

namespace sysbus {

struct Group;
struct LogEntry;
struct Route;
struct Share;
struct Store;

struct MessageFree {
    void operator()(dmbus_message_t* msg) const { dmbus_message_destroy(msg); }
};
using MessagePtr = std::unique_ptr<dmbus_message_t, MessageFree>;

// One copy of a request for one server: forwarded under the router's id
// (server set), or parked in the router until its user's share of that
// server has room (target set, the message kept).
struct Leg : dmbus::wire::Pooled<Leg> {
    Route* route = nullptr;
    PeerState* server = nullptr;
    uint32_t id = 0;
    bool done = false;
    Share* share = nullptr;     // its user's share of the server; NULL: not counted
    bool underWay = false;      // counted in the share until its answer is complete
    PeerState* target = nullptr;
    MessagePtr parked;
    size_t parkedBytes = 0;
    // The merged subscription it opens at its host (with no route once
    // open: the group's own), or the initial get of a route joining one.
    Group* group = nullptr;
    bool holdsKey = false;  // parked, its body is its group's key (not copied)
};

// One request of a client, under the client's id.
struct Route : dmbus::wire::Pooled<Route> {
    PeerState* client = nullptr;
    uint32_t id = 0;
    bool subscription = false;  // a notification bit: open until closed
    bool counted = false;       // a subscription in its user's count and its client's held bytes
    bool doneSent = false;
    uint32_t uid = 0;           // the user it is made for, who is charged for it
    // Sent to every server: the router answers the client in its own name
    // too (error items for servers lost on the way, the one done).
    bool fanout = false;
    // subscription_groups.cpp: the merged subscription it takes its
    // notifications from, the next entry of the group's log it gets, and
    // the bytes it is charged for besides a subscription's own (its request
    // body). fanout_turns.cpp: the entries of the walk of the log it is
    // in, from walkFrom up to walkEnd (none while cursor is there).
    Group* group = nullptr;
    uint64_t cursor = 0;
    uint64_t walkFrom = 0;
    uint64_t walkEnd = 0;
    size_t heldBytes = 0;
    std::vector<std::unique_ptr<Leg>, dmbus::wire::PoolAllocator<std::unique_ptr<Leg>>> legs;

    size_t pending() const;
};

// Requests one user's connections may have waiting in the router: past it
// its connections are not read until some went on.
constexpr size_t kUserParked = size_t(1) << 20;

// Bytes of a server's output queue below which users' requests are put in
// it; the one that crosses it goes whole, so the queue holds at most this
// plus one frame of them.
constexpr size_t kServerFeed = size_t(64) << 10;

// The most taking one request in may add to its user's bytes in the buffer
// budget beyond the frame read (the message kept, its block's last page, a
// subscription's route): a user's connections are read up to this short of
// its share, and its next request is taken only while it has this room.
constexpr size_t kRequestGrowth = size_t(8) << 10;

// Names a peer gives that the router only records (its session's user, the
// application of a peer that may not serve) are kept up to this length.
constexpr size_t kRecordedName = 255;

// What the router holds for a client only while it parks requests, waits
// for charged answers to leave, lags behind its notifications, is stuck or
// has subscriptions. Most peers are idle most of the time: it is made on
// first use and given back once it holds nothing (a few wait for the next
// peer, so that a user's gets do not take it from the heap each time).
struct PeerLoad {
    // fair.cpp: its requests parked in the router, oldest first, the shares
    // whose turn it waits in, and its answers charged to shares that have
    // not left its output yet (where each ends in its output stream).
    std::vector<Leg*> parked;
    size_t parkedBytes = 0;
    // Of what it keeps here (parked, subscriptions, store), what is kept
    // for other users (the D-Bus bridge's callers'): bytes by uid, counted
    // to those users, not to the client.
    std::vector<std::pair<uint32_t, size_t>> behalf;
    size_t behalfBytes = 0;
    std::vector<Share*> waitsIn;
    struct Charge {
        Share* share;
        uint64_t end;
        size_t bytes;
    };
    std::vector<Charge> charges;
    // subscriptions.cpp: what its open subscriptions keep in the router.
    size_t subscriptionBytes = 0;
    // coalesce.cpp: notifications held back while it lags behind.
    std::unique_ptr<Store> store;
    // pressure.cpp: its answers have waited past its cap since this time
    // (ms, 0: they do not) without any leaving; stuckSent had left by then.
    int64_t stuckSince = 0;
    uint64_t stuckSent = 0;

    PeerLoad();
    PeerLoad(const PeerLoad&) = delete;
    PeerLoad& operator=(const PeerLoad&) = delete;
    ~PeerLoad();
    bool empty() const
    {
        return parked.empty() && waitsIn.empty() && charges.empty() && !store && !stuckSince && !parkedBytes &&
               !subscriptionBytes;
    }
};

// Names a peer gives: kept only for the peers that give any.
struct PeerNames {
    std::string app;      // the name of its application-started notification
    std::string session;  // the user name of its open session (grants nothing)
};

// What the router knows of one peer, whether it calls or serves or both.
// What a request needs is here; the rest is behind a pointer each, for the
// peers that use it.
struct PeerState {
    peer_info_t* peer = nullptr;
    uint32_t uid = dmbus::wire::kEverybody;  // SO_PEERCRED; "everybody" without
    uint32_t pid = 0;
    bool refused = false;  // its announcement got it no name: its stop means nothing to others
    bool serving = false;  // it serves names: its link is drained whatever it owes
    bool counted = false;  // in its user's connections
    bool lagging = false;  // its load has a store of notifications held back
    uint32_t nextId = 1;
    size_t waiting = 0;    // its requests whose answer is not complete yet
    // Its requests, and the requests it serves for others (their table
    // nodes are kept for reuse, as the routes and legs are).
    template <class V>
    using Table = std::unordered_map<uint32_t, V, std::hash<uint32_t>, std::equal_to<uint32_t>,
                                     dmbus::wire::PoolAllocator<std::pair<const uint32_t, V>>>;
    Table<std::unique_ptr<Route>> routes;
    Table<Leg*> legs;
    std::unique_ptr<PeerLoad> load;  // NULL while it holds nothing (Router::loadOf)
    std::unique_ptr<PeerNames> names;
    // fair.cpp, as a server: its users' shares whose next request waits for
    // room in its output queue, in turn (NULL: none waits).
    std::unique_ptr<std::deque<Share*>> feedTurn;
    using Charge = PeerLoad::Charge;

    // Its application's name (empty when it gave none).
    const std::string& app() const;
    PeerNames& named()
    {
        if (!names)
            names = std::make_unique<PeerNames>();
        return *names;
    }

    PeerState();
    PeerState(const PeerState&) = delete;
    PeerState& operator=(const PeerState&) = delete;
    ~PeerState();
};

// What one user has under way at one server, summed over all the user's
// connections (fair.cpp).
struct Share {
    uint32_t uid = 0;
    PeerState* server = nullptr;  // NULL once the server is gone
    size_t underWay = 0;          // forwarded, answer not complete yet
    size_t buffered = 0;          // answer bytes waiting at the user's clients
    std::deque<PeerState*> turn;  // its clients with requests parked here, in turn
    bool due = false;             // looked at after the pass
    bool feeding = false;         // in its server's feedTurn
    // Kept while its user has a connection and its server is there,
    // emptied or not: a user's share of a server is otherwise made and
    // dropped with each of its requests.
    bool kept = false;
};

// One user's connections, what they park, and the subscriptions made for it.
struct User {
    size_t connections = 0;
    size_t parkedBytes = 0;
    bool unread = false;  // past kUserParked: its connections are not read
    size_t subscriptions = 0;
    bool unused() const { return connections == 0 && parkedBytes == 0 && subscriptions == 0; }
};

// A merged subscription's key (subscription_groups.cpp): its host, user,
// flags and request body.
struct GroupKey {
    const PeerState* server;
    uint32_t uid;
    uint16_t flags;
    std::string_view body;
    bool operator<(const GroupKey& o) const
    {
        if (server != o.server)
            return std::less<const PeerState*>()(server, o.server);
        if (uid != o.uid)
            return uid < o.uid;
        if (flags != o.flags)
            return flags < o.flags;
        return body < o.body;
    }
};

struct RouterLimits {
    // Connections one user (other than root and the bus's own) may have.
    size_t userConnections = 256;
    // Subscriptions open for one user, over all its connections.
    size_t userSubscriptions = 512;
    // Answers that may wait for one client before it is closed.
    size_t clientCap = size_t(24) << 20;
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
    void setRouterLimits(const RouterLimits& limits) { limits_ = limits; }

    const Registry& registry() const { return registry_; }
    size_t peerCount() const { return peers_.size(); }
    // Bytes the merged subscriptions' logs hold, in all and of one user.
    size_t fanoutBytes() const { return fanBytes_; }
    size_t fanoutBytesOf(uint32_t uid) const
    {
        auto it = fanUsers_.find(uid);
        return it == fanUsers_.end() ? 0 : it->second.logBytes;
    }
    // The most notifications one pass of the fan-out sent.
    size_t fanoutPassMost() const { return fanPassMost_; }
    // The most held notifications one pass of the loop wrote to lagging
    // subscribers (tests).
    size_t refillPassMost() const { return refillPassMost_; }

    // users.cpp: the descriptors the router may open (its soft limit) and
    // those it holds besides its peers, measured once it listens.
    void measureDescriptors();

    bool opened(peer_info_t* peer) override;
    // The router charges each peer to its user as it opens (users.cpp).
    void chargePeer(peer_info_t*) override {}
    // Every message is relayed, copied or dropped before message() returns.
    bool framesInPlace() const override { return true; }
    bool message(peer_info_t* from, dmbus_message_t* msg) override;
    void closed(peer_info_t* peer) override;
    bool accepting(peer_info_t* peer) override;
    void afterPass() override
    {
        // A fan-out under way comes back on its own timer.
        if ((chargesWatched_ && !charged_.empty()) || !lagging_.empty() || !due_.empty() || !stuck_.empty() ||
            fanWaitsDue_)
            catchUp();
        newRefillPass();
    }
    void drained(peer_info_t* peer) override;

private:
    PeerState* state(peer_info_t* peer);
    void forgetPeer(peer_info_t* peer);
    void dispatch(PeerState* from, dmbus_message_t* msg);

    // routing.cpp
    void request(PeerState* from, dmbus_message_t* msg);
    bool forward(Route* route, PeerState* server, dmbus_message_t* msg);
    // Sends msg to server for leg, under a new id of the router's.
    bool sendLeg(Leg* leg, PeerState* server, dmbus_message_t* msg);
    // forward, or park in the route's share of the server; false when it
    // could not be sent (msg then still holds the request).
    bool toServer(Route* route, PeerState* server, dmbus_message_t* msg, bool fanout);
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
    // What becomes of the names of an announcement.
    struct Verdict {
        std::vector<std::string> accepted, refused;
    };
    // Takes on the names of an announcement that nobody else serves; false
    // when it may not announce at all.
    bool started(PeerState* from, const Note& n, Verdict& v);
    void answerAnnouncement(PeerState* from, const Verdict& v);
    void stopping(PeerState* from);
    void broadcast(PeerState* from, dmbus_message_t* msg, const std::string& target);

    // pressure.cpp: answers that pile up at a client hold its requests
    // back, and close it when it stays stuck or passes the cap.
    // Whether len more bytes may be queued for ps (false: it was closed).
    bool roomFor(PeerState* ps, size_t len);
    // After a pass: charges settled, stores refilled, shares pumped, stuck
    // clients looked at.
    void catchUp();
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

    // users.cpp: connections per user.
    bool admit(PeerState* ps);
    void leave(PeerState* ps);
    bool privilegedUid(uint32_t uid) const { return uid == 0 || uid == ownUid_; }
    // Drops the user's record once nothing is counted in it.
    void forgetIfUnused(uint32_t uid);
    // Its bytes in the buffer budget are its user's too; root's, the bus's
    // user's (serving peers among them) are reserved.
    void chargeToUser(PeerState* ps);
    // The descriptor reserve: when only it is left, a newcomer of root, of
    // the bus's user or of a user below its share gets in and a connection
    // of the user holding the most gives way; others are refused.
    bool withinDescriptors(PeerState* ps);
    void makeRoom(uint32_t top, size_t most, size_t inUse, size_t share);

    // subscriptions.cpp: subscriptions per user, and what they hold.
    // False (the client answered with an error item and a done) when the
    // route's user has as many as it may.
    bool admitSubscription(Route* route, dmbus_message_t* msg);
    // The route is the client's now: a subscription is counted.
    Route* addRoute(PeerState* from, std::unique_ptr<Route> route);
    // Before the route goes.
    void uncount(Route* route);

    // fair.cpp: each user's share of each server.
    Share* shareOf(PeerState* server, uint32_t uid)
    {
        if (lastShare_ && lastShare_->server == server && lastShare_->uid == uid)
            return lastShare_;
        return findShare(server, uid);
    }
    Share* findShare(PeerState* server, uint32_t uid);
    bool hasRoom(const Share* sh) const;
    // A user's request that may change a model, to a host whose fan-out
    // is behind: it waits in the user's turn until the fan-out caught up.
    bool waitsForFanout(const PeerState* server, const dmbus_message_t* msg) const;
    // hasRoom, with the charges of answers that left settled first when
    // its bytes are past the bound; a share still past it has its clients'
    // outputs watched until they are settled.
    bool roomIn(Share* sh);
    // Settles every client's charges whose bytes have left.
    void settleAll();
    void park(Route* route, PeerState* server, Share* sh, MessagePtr msg);
    // A leg of route that waits in the router with msg for server (in the
    // share sh, or none), then counted to its client and its user.
    std::unique_ptr<Leg> parkedLeg(Route* route, PeerState* server, Share* sh, MessagePtr msg);
    void holdParked(Route* route, std::unique_ptr<Leg> leg);
    // A request made on behalf of a user past its parked bytes is refused
    // rather than parked: its client is answered with an error item (and
    // a done, unless other servers of a fan-out are asked).
    bool refusedOnBehalf(Route* route, PeerState* server, bool fanout);
    // The route refusedOnBehalf dropped last (compared, never used).
    const Route* refused_ = nullptr;
    // sent: its message, taken out to be sent (else the one it parks).
    void unpark(Leg* leg, const dmbus_message_t* sent = nullptr);
    // A leg leaves its share: its answer is complete, or it ended.
    void settleLeg(Leg* leg)
    {
        if (leg->parked || leg->underWay)
            releaseLeg(leg);
        leg->share = nullptr;  // the share may go once empty
    }
    void releaseLeg(Leg* leg);
    void markDue(Share* sh);
    // A share that gave room or emptied: pumped if anyone waits in it,
    // dropped if empty and not kept.
    void touched(Share* sh)
    {
        if (!sh->turn.empty() || !sh->kept)
            markDue(sh);
    }
    // The user's last connection left: its shares are no longer kept.
    void releaseShares(uint32_t uid);
    // Sends the next request of the share's turn; false when none went
    // (none waits, no room, or it waits for the server's queue). fed: the
    // share has the server's turn for room in its queue.
    bool pumpOne(Share* sh, bool fed = false);
    void pump(Share* sh)
    {
        while (pumpOne(sh)) {
        }
    }
    void pumpDue();
    // A user's request goes into a server's output queue only while that
    // queue is short and no other user's waits for room in it: what waits
    // stays parked here, charged to its user, not in the queue of a server
    // whose bytes are reserved.
    bool serverTakes(const PeerState* server) const
    {
        return !server->feedTurn && peer_outputPending(server->peer) < kServerFeed;
    }
    void waitForServer(Share* sh);
    // The server's queue went empty: the shares waiting for it send a
    // request each in turn until it is full again.
    void feedServer(PeerState* server);
    void leaveFeedTurn(Share* sh);
    // Answer bytes just queued for client c, charged to sh.
    void charge(PeerState* c, Share* sh, size_t bytes);
    // Charges of c whose bytes have left its output (sent bytes of it).
    void settleCharges(PeerState* c) { settleCharges(c, peer_outputSent(c->peer)); }
    void settleCharges(PeerState* c, uint64_t sent);
    void serverGone(PeerState* server);
    void clientGone(PeerState* c);
    void holdBytes(PeerState* c);
    // Bytes c keeps on behalf of uid (requests parked, subscriptions, held
    // notifications) grow by add and shrink by sub.
    void keepFor(PeerState* c, uint32_t uid, size_t add, size_t sub);
    void keepFor(PeerState* c, const Route* r, size_t add, size_t sub)
    {
        if (r->uid != c->uid)
            keepFor(c, r->uid, add, sub);
    }
    // The next len bytes queued for c (called just before they are) answer
    // a request made on uid's behalf: they count to uid until c's socket
    // took them (the socket layer settles them as they leave).
    void outputFor(PeerState* c, uint32_t uid, size_t len)
    {
        if (uid != c->uid && !privilegedUid(uid))
            holdOutputFor(c, uid, len);
    }
    void holdOutputFor(PeerState* c, uint32_t uid, size_t len);
    // A request made on behalf of a user that holds its share of the buffer
    // budget or more (kept for it by others' connections, as the bridge's,
    // and its own) is refused: its client is answered with an error item
    // naming the user, its bytes, its share and the budget, and a done.
    bool refusedPastShare(PeerState* from, dmbus_message_t* msg, uint32_t uid);

    // coalesce.cpp: a lagging subscriber's notifications.
    // Whether the notification msg of route r goes to the store instead;
    // false when c was closed for it. A value change that stands for
    // merged changes comes with their count and the oldest old value;
    // with copy, msg stays as it is (it goes to others too).
    bool held(PeerState* c, Route* r, dmbus_message_t* msg, bool& stored, uint32_t merged = 1,
              const std::string* firstOld = nullptr, bool copy = false);
    // Writes what the store holds while c's output is short of the mark
    // (all of it with all set, before any other message for c).
    void refill(PeerState* c, bool all = false);
    // What lagging subscribers get written in the next pass of the loop.
    void newRefillPass();
    // c's peer, after what its store holds (written before anything else).
    peer_info_t* direct(PeerState* c)
    {
        if (c->lagging)
            refill(c, true);
        return c->peer;
    }
    size_t storeBytes(const PeerState* c) const;
    // What waits for c: its output queue and its store.
    size_t pendingFor(PeerState* c) const
    {
        size_t out = peer_outputPending(c->peer);
        return c->lagging ? out + storeBytes(c) : out;
    }

    // subscription_groups.cpp: identical subscriptions of one user to one
    // host share one subscription there.
    // Sends the subscription route r (counted) through its user's group
    // of identical ones at server, opening it or joining it; false when it
    // could not be sent (as toServer).
    bool joinGroup(Route* r, PeerState* server, dmbus_message_t* msg);
    // The group's subscription answered its initial request: it is open.
    void groupOpened(Leg* leg);
    // A joining route's initial get is complete.
    void groupJoined(Leg* leg);
    // The host ended the group's subscription (or went away): every route
    // of the group ends; false for a joining route's get, which ends alone.
    bool groupCancelled(Leg* leg, bool serverGone);
    // Before the route goes.
    void leaveGroup(Route* r);
    void closeGroup(Group* g);
    // Sends a joining route's initial get.
    void sendJoin(Route* r, MessagePtr msg);
    // Whether r's user may have one more distinct subscription at server
    // (false: refused, answered and dropped).
    bool hostRoom(Route* r, PeerState* server);

    // fanout_turns.cpp: a group's notifications, fanned out to its routes
    // in slices, users in turn.
    void groupNotify(Group* g, dmbus_message_t* msg);
    // What a notification that stands for several stands for: their
    // count, the oldest old value, and its frame so merged (NULL: none).
    struct Merged {
        uint32_t count;
        const std::string* firstOld;
        dmbus_message_t* msg;
    };
    // One notification to r: msg as it came (copied unless last), or as m
    // merges it; false when r's client was closed for it.
    bool noteTo(Route* r, dmbus_message_t* msg, const Merged* m, bool last);
    // Delivers what the group's log holds for r, at most limit
    // notifications: how many went (a route owed more goes on from there).
    size_t deliverTo(Group* g, Route* r, size_t limit);
    void fanoutPass();
    void queueGroup(Group* g);
    // The loop comes back at once for the fan-out's next pass.
    void armFanout();
    void unqueueGroup(Group* g);
    // Every route of g gets what is pending for it, now.
    void flushGroup(Group* g);
    void trimLog(Group* g);
    static void onFanoutTimer(dmbus_timer_t* timer, void* self);
    // Bytes added to and taken from g's log, counted for g, its user u
    // (when it has one), all logs and its host; once its host's logs pass a
    // bound, users' changes to that host wait until its fan-out caught up.
    struct FanUser;
    void logResized(Group* g, FanUser* u, size_t add, size_t sub);
    bool fanBehind(const PeerState* server) const { return behindHosts_ && hostBehind(server); }
    bool hostBehind(const PeerState* server) const;
    // Once all logs near their total, the changes of root and of the bus's
    // own user wait too while their host is behind (sets nearer), in order,
    // without a share.
    bool reservedBehind(const PeerState* server, bool set) const;
    bool reservedWaits(const PeerState* server, const dmbus_message_t* msg) const;
    void waitForFanout(Route* route, PeerState* server, dmbus_message_t* msg, bool fanout);
    void releaseFanWaits();

    // load.cpp: what a client holds beyond its requests.
    // Its load, made (or taken from the spares) on first use.
    PeerLoad& loadOf(PeerState* c) { return c->load ? *c->load : newLoad(c); }
    PeerLoad& newLoad(PeerState* c);
    // Gives its load back once it holds nothing.
    void rest(PeerState* c);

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
    RouterLimits limits_;
    std::unordered_map<uint32_t, User> users_;
    using ShareMap = std::map<std::pair<const PeerState*, uint32_t>, std::unique_ptr<Share>>;
    ShareMap shares_;
    // Shares dropped when they emptied, kept for the next: a user's share
    // of a server comes and goes with each of its requests when nothing
    // waits, and should not cost an allocation each time.
    std::vector<ShareMap::node_type> spareShares_;
    std::vector<std::unique_ptr<Share>> retired_;  // of servers gone, until their bytes leave
    Share* lastShare_ = nullptr;  // the share shareOf found last
    size_t parkedAll_ = 0;        // bytes of requests parked, of all clients
    std::vector<Share*> due_;
    std::vector<Share*> pumping_;  // due_ of the pass being pumped
    // Clients with charges. They are settled lazily, at a client's next
    // answer or when a share is past its bytes; only while a share waits
    // for bytes to leave (watched) does every pass and every drained
    // output settle them, so that a small answer costs no extra pass.
    std::vector<PeerState*> charged_;
    bool chargesWatched_ = false;
    std::vector<PeerState*> lagging_;  // clients with a store
    size_t refillLeft_ = SIZE_MAX;     // held notifications this pass may still write
    size_t passRefills_ = 0;           // and those it wrote
    size_t refillPassMost_ = 0;
    std::vector<std::unique_ptr<PeerLoad>> spareLoads_;  // given back, for the next
    // subscription_groups.cpp: by server, uid and request body (ordered:
    // the bodies are the subscribers' own choice). The body a key names is
    // its group's own copy, or the founder's request while that is parked
    // (the bytes are held once, in the user's parked bytes).
    std::map<GroupKey, std::unique_ptr<Group>> groups_;
    // The group's key names the body of msg (its founder's request) or,
    // with no msg, the group's own copy of it.
    void keyBody(Group* g, const dmbus_message_t* msg);
    // The founder's parked request leaves: the group keeps its own copy of
    // the key's body; its size.
    size_t ownKey(Leg* leg, const dmbus_message_t* msg);
    // Distinct subscriptions of users (not root's, not the bus's own) at
    // each host, in all and by user.
    struct HostGroups {
        size_t total = 0;
        std::unordered_map<uint32_t, size_t> byUser;
    };
    std::unordered_map<const PeerState*, HostGroups> hostGroups_;
    // fanout_turns.cpp: users with groups whose fan-out is pending, in
    // turn, and each one's groups; bytes held in the groups' logs.
    struct FanUser {
        std::deque<Group*> due;
        size_t logBytes = 0;
    };
    std::unordered_map<uint32_t, FanUser> fanUsers_;
    std::deque<uint32_t> fanTurn_;
    size_t fanBytes_ = 0;
    std::unordered_map<const PeerState*, size_t> hostLogs_;  // bytes of each host's groups' logs
    size_t behindHosts_ = 0;                                 // hosts whose users' requests wait
    std::vector<Leg*> fanWaits_;  // the reserved users' changes waiting for the fan-out, in order
    bool fanWaitsDue_ = false;    // the logs shrank: some may go on
    bool fanning_ = false;  // in fanoutPass
    dmbus_timer_t* fanTimer_ = nullptr;
    bool fanArmed_ = false;    // its pass comes on a pass of the loop
    size_t fanPassMost_ = 0;   // the most notifications one pass sent
    RefusalLog refusals_;
    // users.cpp: the descriptor reserve.
    size_t fdLimit_ = 0;     // 0: not measured, no reserve
    size_t fdOthers_ = 0;    // descriptors held besides the peers'
    size_t countedConns_ = 0;  // connections of users counted (root's and the bus's user's aside)
    std::vector<PeerState*> givenWay_;  // closed to make room, not destroyed yet
};

}  // namespace sysbus
