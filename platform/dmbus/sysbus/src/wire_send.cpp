/*
 * Builds the router's own small frames with wire::Writer and sends each as one frame on the peer.
 * Replies go under the caller's request id; notifications go under a header that sets only their
 * type. Array lengths are written before their entries, so each count must match exactly what
 * follows it.
 */
#include "wire_send.h"

#include <dmbus/dm/message.h>
#include <dmbus/utils/error.h>
#include <dmbus/utils/variant.h>

#include "body.h"
#include "link.h"

namespace sysbus {

namespace wire = dmbus::wire;

bool sendEmpty(peer_info_t* peer, int type, uint32_t id)
{
    return wire::sendEmpty(peer, type, id);
}

static wire::Header replyHeader(uint32_t id)
{
    wire::Header h;
    h.type = dmbus_msg_reply;
    h.id = id;
    return h;
}

// The code is written twice: as the reply's leading value and again inside the item. A code that
// error_string does not know gets an empty description.
bool writeErrorItem(peer_info_t* peer, uint32_t id, uint32_t code, const char* info)
{
    wire::Header h = replyHeader(id);
    wire::Writer w(h);
    w.u(code);
    const char* desc = error_string(dmbus_error_t(code));
    wire::encodeErrorItem(w, code, desc ? desc : "", info ? info : "");
    return wire::sendFrame(peer, w, h);
}

bool writeRoot(peer_info_t* peer, uint32_t id, uint32_t attrs, const std::vector<std::string>& names)
{
    // When none of the four content bits is set, the reply counts as asking for children, so attrs
    // 0 lists every name. kGetParameters alone lists none.
    bool none = !(attrs & (wire::kGetParameters | wire::kGetChildren | wire::kGetInstances | wire::kGetTemplateInfo));
    bool children = none || (attrs & wire::kGetChildren);
    wire::Header h = replyHeader(id);
    wire::Writer w(h);
    w.u(0);
    w.arr(2);
    w.u(wire::kItemObject);
    // [name, key, index, attrs, state, ancestors, params, functions, children, instances]
    w.arr(10);
    // The head must fill the four places before the state, so that with state, ancestors,
    // parameters, functions, children and instances the array holds its announced 10.
    wire::encodeObjectHead(w, {});
    w.u(wire::kObjectStateReady);
    w.arr(0);
    w.arr(0);
    w.arr(0);
    w.arr(children ? uint32_t(names.size()) : 0u);
    if (children)
        for (const std::string& name : names) {
            wire::ObjectHead stub;
            stub.name = name;
            wire::encodeStub(w, stub, wire::kObjectStateReady);
        }
    w.arr(0);
    return wire::sendFrame(peer, w, h);
}

static void textParameter(dmbus::wire::Writer& w, const char* name, const std::string& text)
{
    variant_t v{};
    variant_initialize(&v, variant_type_string);
    variant_setChar(&v, text.c_str());
    w.arr(2);
    w.s(name);
    w.variant(&v);
    variant_cleanup(&v);
}

// [type, name, path, [[name, variant], ...]]: the head, up to the
// parameter list of `params` entries.
static void notificationHead(wire::Writer& w, uint32_t type, const std::string& app, uint32_t params)
{
    w.arr(4);
    w.u(type);
    w.s(app);
    w.s("");
    w.arr(params);
}

// An overflowed writer holds an incomplete frame, so nothing is sent and the result is false.
static bool sendNotification(peer_info_t* peer, wire::Writer& w)
{
    wire::Header h;
    h.type = dmbus_msg_notification;
    return !w.overflow() && wire::sendFrame(peer, w, h);
}

bool writeStarted(peer_info_t* peer, const std::string& app, const std::string& ns,
                  const std::vector<std::string>& names)
{
    wire::Writer w;
    // The count must match the parameters written below: a namespace and two names make 3.
    notificationHead(w, wire::kNotifyApplicationStarted, app, uint32_t(names.size() + (ns.empty() ? 0 : 1)));
    if (!ns.empty())
        textParameter(w, "Namespace", ns);
    for (const std::string& name : names)
        textParameter(w, "Object", name);
    return sendNotification(peer, w);
}

bool writeVerdict(peer_info_t* peer, const std::string& app, const std::vector<std::string>& accepted,
                  const std::vector<std::pair<std::string, std::string>>& refused)
{
    wire::Writer w;
    // Each refused name writes two parameters, Refused then Owner, so one accepted name and two
    // refused ones make 5.
    notificationHead(w, wire::kNotifyApplicationVerdict, app, uint32_t(accepted.size() + 2 * refused.size()));
    for (const std::string& name : accepted)
        textParameter(w, "Accepted", name);
    for (const auto& [name, owner] : refused) {
        textParameter(w, "Refused", name);
        textParameter(w, "Owner", owner);
    }
    return sendNotification(peer, w);
}

}  // namespace sysbus
