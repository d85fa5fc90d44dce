// Private structures of the bus layer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dmbus/dm/context.h>
#include <dmbus/dm/fcall.h>
#include <dmbus/dm/reply.h>
#include <dmbus/dm/request.h>
#include <dmbus/dm/serve.h>
#include <dmbus/dm/wire.h>
#include <dmbus/sl/protocol.h>
#include <dmbus/utils/error.h>

#include "body.h"
#include "guard.h"
#include "link.h"
#include "message.h"
#include "sub_index.h"
#include "wire_codec.h"

struct BusPeer;

struct _reply_item_t : dmbus::wire::Pooled<_reply_item_t> {
    int type = reply_type_invalid;
    _reply_item_t* next = nullptr;
    // object
    datamodel_t* dm = nullptr;  // the item's own model
    object_t* obj = nullptr;
    // notification
    notification_t* notification = nullptr;
    // error
    uint32_t code = 0;
    std::string desc, info;
    // function return
    variant_t retval{};
    argument_value_list_t args{};

    _reply_item_t();
    ~_reply_item_t();
};

struct _reply_t : dmbus::wire::Pooled<_reply_t> {
    reply_item_t* head = nullptr;
    reply_item_t* tail = nullptr;
    uint32_t count = 0;
    uint32_t error = 0;  // of the last reply message
    void append(reply_item_t* item);
};

// One request_list_t membership.
struct ListNode {
    llist_iterator_t it;  // first: the list holds these
    request_t* req;
};

// Requests, replies and their items come and go once per call: they wait
// on free lists for the next one.
struct _request_t : dmbus::wire::Pooled<_request_t> {
    enum class Side { client, served, view };
    Side side = Side::client;

    request_type_t type = request_type_invalid;
    uint32_t id = 0;
    std::string path, function, pattern, key, username;
    uint32_t depth = 0, attrs = 0, index = 0;
    argument_value_list_t params{};
    uint32_t uid = 0xFFFFFFFFu, pid = 0;
    void* data = nullptr;
    reply_t* reply = nullptr;

    int hold = 0;          // a dispatcher is using it
    bool destroyed = false; // free when hold drops to 0

    // client side
    dmbus_t* ctx = nullptr;
    BusPeer* sentOn = nullptr;  // while pending (open) on that peer
    bool sent = false;
    bool doneSeen = false;
    bool onBehalf = false;       // uid is the user the request is made for
    request_replyHandler onReply = nullptr;
    request_doneHandler onDone = nullptr;
    request_cancelHandler onCancel = nullptr;
    request_destroyHandler onDestroy = nullptr;

    // served side
    dmbus_t* servedCtx = nullptr;
    BusPeer* from = nullptr;       // NULL once the peer is gone
    peer_info_t* peer = nullptr;   // NULL once the peer is gone
    bool detached = false;         // the caller's (dmbus_message_takeRequest)
    bool busy = false;
    bool wasBusy = false;
    bool done = false;
    bool ended = false;
    bool inHandler = false;
    dmbus::bus::Subscription* sub = nullptr;  // in the context's subscriptions
    std::unique_ptr<dmbus::wire::Writer> msg;  // open reply message
    uint32_t msgError = 0;                     // its error code
    size_t sentBytes = 0;                      // reply pieces sent before it
    bool tooLarge = false;                     // the answer passed its bound
    bool inFunctionReturn = false;
    variant_t frValue{};
    argument_value_list_t frArgs{};
    std::vector<function_call_t*> fcalls;
    std::vector<ListNode*> lists;

    _request_t();
    ~_request_t();
    bool notifyBits() const { return (attrs & request_notify_all) != 0; }
};

struct _function_call_t {
    request_t* req = nullptr;
    peer_info_t* peer = nullptr;
    function_t* fn = nullptr;
    object_t* obj = nullptr;
    uint32_t uid = 0xFFFFFFFFu;
    void* userData = nullptr;
    fcall_cancelHandler onCancel = nullptr;
    bool frameworkOwned = false;
};

// The bus protocol state of one peer (its protocol data).
struct BusPeer {
    dmbus_t* ctx = nullptr;
    peer_info_t* peer = nullptr;
    bool client = false;  // we connected to it: its stamps are trusted
    bool gone = false;
    using Requests = std::unordered_map<uint32_t, request_t*, std::hash<uint32_t>, std::equal_to<uint32_t>,
                                        dmbus::wire::PoolAllocator<std::pair<const uint32_t, request_t*>>>;
    Requests pending;  // our open requests
    Requests served;   // its requests we serve
    std::unordered_set<request_t*> taken;              // its requests a relay took
    size_t subscriptionBytes = 0;  // what its subscriptions keep, in its held bytes
    size_t subscriptions = 0;      // of served, those that follow changes
};

// Requests of one peer that connected to us (not our system bus, which
// bounds its users itself) served at once, subscriptions aside: more wait
// in its socket.
constexpr size_t kServedPerPeer = 32;

// The context's side of the framing: bus peers and their messages.
struct ContextLink final : dmbus::wire::Link {
    dmbus_t* ctx = nullptr;
    bool decodesBodies() const override { return true; }
    void chargePeer(peer_info_t* peer) override;
    bool opened(peer_info_t* peer) override;
    bool message(peer_info_t* peer, dmbus_message_t* msg) override;
    void closed(peer_info_t* peer) override;
    bool accepting(peer_info_t* peer) override;
};

namespace dmbus::bus {
struct SystemBusLink;
class ListenBounds;
}

struct _dmbus_t {
    ContextLink link;
    std::string name;
    int argc = 0;
    char** argv = nullptr;
    connection_info_t* con = nullptr;
    datamodel_t* dm = nullptr;
    int format = serialize_format_default;
    plugin_config_t* pluginConfig = nullptr;
    client_config_t* clientConfig = nullptr;
    request_handlers_t handlers{};
    dmbus_messageHandler msgHandler = nullptr;
    void* msgData = nullptr;
    dmbus_peerHandler peerOpened = nullptr;
    dmbus_peerHandler peerClosed = nullptr;
    void* peerData = nullptr;
    std::vector<BusPeer*> peers;
    dmbus::bus::SubIndex subscriptions;
    bool destroying = false;
    dmbus::bus::SystemBusLink* systemLink = nullptr;  // set once it announced on its system bus
    dmbus::bus::ListenBounds* listen = nullptr;        // made with the first peer accepted or bound set
};

namespace dmbus::bus {

using wire::guard;
using wire::invalid;
using wire::outputRoom;
using wire::peerUsable;

// bus_peer.cpp
// The bus state of peer; with create, made when missing, unless peer is a
// connection the context made to a process it may not trust (then closed).
BusPeer* busPeer(peer_info_t* peer, bool create);
dmbus_t* contextOf(peer_info_t* peer);
// Frames out; the peer gets its bus state first.
bool sendFrame(peer_info_t* peer, std::string_view frame);
// The writer's frame, its block handed over.
bool sendWritten(peer_info_t* peer, wire::Writer& w, const wire::Header& h);
bool sendEmpty(peer_info_t* peer, int type, uint32_t id);

// listen_bounds.cpp: the bounds of the context's listen sockets.
ListenBounds& listenBounds(dmbus_t* ctx);

// bus_trust.cpp: whether a peer the context connected to may stamp the
// requests it relays (traced, with dmbus_error, when not).
bool trustedPeer(peer_info_t* peer);

// request.cpp
request_t* newRequest(request_type_t type);
void releaseRequest(request_t* req);  // hold--, frees a destroyed one
void freeRequest(request_t* req);
void unlinkLists(request_t* req);
// Appends a named copy of value (NULL: the name only) to list.
bool appendArgument(argument_value_list_t* list, const char* name, const variant_t* value);

// reply_write.cpp: a function return item in the open reply message, from
// the values as they are (dmbus_writeReturnValue keeps copies until the end).
bool writeFunctionReturn(request_t* req, const variant_t* value, const argument_value_list_t* args);

// bus_client.cpp
// False when the reply's items do not decode (the peer is then ended).
bool clientReply(BusPeer* bp, dmbus_message_t* msg);
void clientDone(BusPeer* bp, uint32_t id);
void clientCancel(BusPeer* bp, uint32_t id, bool runHandler);

// serve_dispatch.cpp
// False when the body does not decode (the peer is then ended).
bool serveRequest(BusPeer* bp, dmbus_message_t* msg);
// The default set handler as the bus runs it: the request's values are taken
// into the model, not copied (handler_set.cpp).
bool setObjectTaking(peer_info_t* peer, datamodel_t* dm, request_t* req);
void serveClose(BusPeer* bp, uint32_t id);
void endServed(request_t* req, bool cancelled);
void peerGone(BusPeer* bp);

// bus_reconnect.cpp: a context that announced its application on its system
// bus gets that peer back when it is lost, and announces itself again.
void rememberAnnouncement(dmbus_t* ctx, peer_info_t* to, const notification_t* n);
// Whether a notification from `from` may be the verdict on the context's
// announcement, and keeping it.
bool awaitsVerdict(dmbus_t* ctx, peer_info_t* from);
void noteVerdict(dmbus_t* ctx, const notification_t* n);
void systemBusLost(dmbus_t* ctx, peer_info_t* peer);
void dropSystemBusLink(dmbus_t* ctx);
// After a load at run time: top-level objects it made that the context's
// announcement lacks are announced (the router routes by them).
void announceNewObjects(void* ctx);

// body_request.cpp: bodies of requests, notifications and reply items
void encodeRequest(wire::Writer& w, const request_t* req);
bool decodeRequest(wire::Reader& r, request_t* out);
void encodeNotification(wire::Writer& w, const notification_t* n);
bool decodeNotification(wire::Reader& r, notification_t** out);
void encodeErrorItem(wire::Writer& w, uint32_t code, const char* desc, const char* info);
void encodeFunctionReturn(wire::Writer& w, const variant_t* value, const argument_value_list_t* args);
// Reads the items after the error code into reply.
bool decodeItems(wire::Reader& r, reply_t* reply);

// What an object item holds.
struct ObjectFilter {
    uint32_t uid = 0xFFFFFFFFu;
    uint32_t attrs = 0;
    const argument_value_list_t* names = nullptr;  // parameter subset
};
// An object item: obj with ancestors; children nested to depth
// (hierarchical) or as stubs.
void encodeObjectItem(wire::Writer& w, object_t* obj, uint32_t depth, bool nested, const ObjectFilter& f);

// Rebuilds the objects of one object item in a data model of its own, as
// the wire layer's reader walks them.
class ObjectBuilder {
public:
    ~ObjectBuilder();
    bool start();
    bool ancestor(const wire::ObjectHead& h);
    bool begin(const wire::ObjectHead& h, bool top, uint32_t ancestors);
    variant_t* valueSlot(const wire::ParamHead& h);
    bool parameter(const wire::ParamHead& h, bool hasValue, variant_t* value);
    bool function(std::string_view name, uint32_t type);
    bool functionArgument(std::string_view name, uint32_t type, uint32_t attrs);
    bool end(uint32_t attrs, uint32_t state);
    object_t* top() const { return top_; }
    datamodel_t* takeModel();

private:
    datamodel_t* dm_ = nullptr;
    object_t* anchor_ = nullptr;
    object_t* top_ = nullptr;
    function_t* fn_ = nullptr;
    parameter_t* slot_ = nullptr;  // its value is being read
    // The objects open now (the reader bounds their nesting).
    std::array<object_t*, wire::kMaxObjectNesting + 2> stack_{};
    size_t depth_ = 0;
};

// The decoded contents of a message, kept with it.
struct MessageViews final : wire::Decoded, wire::Pooled<MessageViews> {
    request_t* request = nullptr;
    reply_t* reply = nullptr;
    notification_t* notification = nullptr;
    ~MessageViews() override;
    void headerChanged(const wire::Header& h) override;
};
MessageViews& viewsOf(dmbus_message_t* msg);

}  // namespace dmbus::bus
