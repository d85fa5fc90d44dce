// A subscriber that lags behind its notifications is not closed for it
// while it reads: once more than kLagMark waits for it, its notifications
// are held here, and a value change replaces the one held for the same
// parameter of the same subscription, so that what is held stays within
// one notification per parameter. The one that goes out is the newest,
// with the old value of the first it replaced and a parameter "merged"
// telling how many changes it stands for. Additions, deletions and every
// other notification are held as they are, in order, never merged away;
// a value change after one of them starts a new round of merging, so the
// subscriber sees every change of the tree's shape in order and ends with
// the server's last values. What is held goes out as the subscriber takes
// its output, and before any other message for it.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include <tvrtrace/tvrtrace.h>

#include <dmbus/sl/protocol.h>
#include <dmbus/utils/variant.h>

#include "body.h"
#include "message.h"
#include "router.h"
#include "value_change.h"

namespace sysbus {

namespace wire = dmbus::wire;

namespace {

// Output waiting for a subscriber past which its notifications are held.
constexpr size_t kLagMark = 64 * 1024;
// Held notifications written per pass of the loop, over all lagging
// subscribers in turn: hundreds of them reading at once would otherwise
// make one pass as long as the fan-out it bounds.
constexpr size_t kRefillPass = 512;

constexpr uint32_t kNotifyValueChanged = 1;

// A MessagePack array header of n elements.
void putArrayHeader(std::string& out, uint32_t n)
{
    if (n < 16) {
        out.push_back(char(0x90 | n));
    } else if (n <= 0xFFFF) {
        out.push_back(char(0xdc));
        out.push_back(char(n >> 8));
        out.push_back(char(n));
    } else {
        out.push_back(char(0xdd));
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(char(n >> s));
    }
}

}  // namespace

// A reply that is one value-change notification (and its object update).
bool readValueChange(const dmbus_message_t* msg, uint32_t routeId, ValueChange& out)
{
    wire::Reader r = wire::bodyReader(msg);
    const uint8_t* base = r.at();
    uint32_t code = 1, n = 0, item = 0, type = 0;
    std::string_view name, path;
    if (!r.u32(code) || code != 0 || !r.arr(n) || n != 2 || !r.u32(item) || item != wire::kItemNotification ||
        !r.arrExactly(4) || !r.u32(type) || type != kNotifyValueChanged || !r.str(name) || !r.str(path))
        return false;
    out.params = size_t(r.at() - base);
    if (!r.arr(out.count))
        return false;
    out.paramsBody = size_t(r.at() - base);
    for (uint32_t k = 0; k < out.count; k++) {
        size_t begin = size_t(r.at() - base);
        std::string_view pname;
        if (!r.arrExactly(2) || !r.str(pname) || !r.skip())
            return false;
        if (pname == "oldValue") {
            out.oldBegin = begin;
            out.oldEnd = size_t(r.at() - base);
        }
    }
    out.paramsEnd = size_t(r.at() - base);
    // Only an object update may follow. Its content was checked when the
    // frame came in: skipped here, not decoded again for every subscriber.
    if (!r.atEnd()) {
        uint32_t items = 0, itemType = 0;
        if (!r.arr(items) || items != 2 || !r.u32(itemType) || itemType != wire::kItemObject || !r.skip() ||
            !r.atEnd())
            return false;
    }
    out.key.reserve(4 + path.size() + 1 + name.size());
    out.key.append(reinterpret_cast<const char*>(&routeId), sizeof routeId);
    out.key.append(path);
    out.key.push_back('\0');
    out.key.append(name);
    return true;
}

std::string oldValueOf(const dmbus_message_t* msg, const ValueChange& vc)
{
    if (vc.oldEnd <= vc.oldBegin)
        return {};
    const char* body = msg->frame() + DMBUS_WIRE_HEADER_SIZE;
    return std::string(body + vc.oldBegin, vc.oldEnd - vc.oldBegin);
}

// One notification held for a subscriber.
struct Held {
    MessagePtr msg;
    std::string key;        // empty: never merged
    uint32_t merged = 1;    // changes it stands for
    std::string firstOld;   // the "oldValue" parameter of the first of them
    size_t bytes = 0;
    uint32_t uid = 0;       // its route's user: held for it
};

struct Store {
    std::deque<Held> queue;
    uint64_t front = 0;  // the number of queue.front()
    // Value changes held since the last notification that is not one: the
    // number of the entry that holds each (ordered, not hashed: the keys are
    // partly the subscriber's own choice).
    std::map<std::string, uint64_t> latest;
    size_t bytes = 0;
};

PeerLoad::PeerLoad() = default;
PeerLoad::~PeerLoad() = default;
PeerState::PeerState() = default;
PeerState::~PeerState() = default;

void Router::newRefillPass()
{
    refillPassMost_ = std::max(refillPassMost_, passRefills_);
    passRefills_ = 0;
    refillLeft_ = kRefillPass;
}

size_t Router::storeBytes(const PeerState* c) const
{
    return c->lagging ? c->load->store->bytes : 0;
}


bool Router::held(PeerState* c, Route* r, dmbus_message_t* msg, bool& stored, uint32_t merged,
                  const std::string* firstOld, bool copy)
{
    stored = false;
    if (!c->lagging && peer_outputPending(c->peer) < kLagMark)
        return true;
    if (!c->lagging) {
        loadOf(c).store = std::make_unique<Store>();
        c->lagging = true;
        lagging_.push_back(c);
        peer_notifyDrained(c->peer, true);
        TRACE_INFO("Client pid %u uid %u lags behind its notifications: value changes are merged", c->pid, c->uid);
    }
    Store& st = *c->load->store;
    ValueChange vc;
    bool change = readValueChange(msg, r->id, vc);
    if (change) {
        auto it = st.latest.find(vc.key);
        if (it != st.latest.end()) {
            Held& h = st.queue[size_t(it->second - st.front)];
            MessagePtr kept(copy ? dmbus_message_copy(msg) : wire::takeMessage(msg));
            if (!kept)
                throw std::bad_alloc();
            size_t was = h.bytes;
            // Measured as kept: a frame the loop lent is copied.
            h.bytes = sizeof(dmbus_message_t) + kept->cap + h.firstOld.size();
            h.msg = std::move(kept);
            h.merged += merged;
            st.bytes = st.bytes - was + h.bytes;
            keepFor(c, r, h.bytes, was);
            stored = true;
            holdBytes(c);
            return true;
        }
    }
    Held h;
    h.uid = r->uid;
    h.bytes = sizeof(dmbus_message_t);
    if (change) {
        h.key = std::move(vc.key);
        h.merged = merged;
        h.firstOld = firstOld ? *firstOld : oldValueOf(msg, vc);
        h.bytes += h.firstOld.size();
    }
    // A message of a group's log stays there for its other routes.
    h.msg.reset(copy ? dmbus_message_copy(msg) : wire::takeMessage(msg));
    if (!h.msg)
        throw std::bad_alloc();
    h.bytes += h.msg->cap;
    uint64_t number = st.front + st.queue.size();
    if (change)
        st.latest[h.key] = number;
    else
        st.latest.clear();  // what follows is not merged across it
    st.bytes += h.bytes;
    keepFor(c, r, h.bytes, 0);
    st.queue.push_back(std::move(h));
    stored = true;
    holdBytes(c);
    return true;
}

std::string mergedFrame(const dmbus_message_t* msg, uint32_t mergedCount, const std::string& firstOld)
{
    ValueChange vc;
    std::string frame;
    if (!readValueChange(msg, 0, vc))
        return frame;
    const char* body = msg->frame() + DMBUS_WIRE_HEADER_SIZE;
    size_t bodyLen = msg->len - DMBUS_WIRE_HEADER_SIZE;
    frame.reserve(msg->len + firstOld.size() + 16);
    frame.append(DMBUS_WIRE_HEADER_SIZE, '\0');
    frame.append(body, vc.params);
    putArrayHeader(frame, vc.count + 1);
    if (vc.oldEnd > vc.oldBegin && !firstOld.empty()) {
        frame.append(body + vc.paramsBody, vc.oldBegin - vc.paramsBody);
        frame.append(firstOld);
        frame.append(body + vc.oldEnd, vc.paramsEnd - vc.oldEnd);
    } else {
        frame.append(body + vc.paramsBody, vc.paramsEnd - vc.paramsBody);
    }
    wire::Writer merged;  // ["merged", its count as a uint32 variant]
    variant_t count{};
    variant_setUInt32(&count, mergedCount);
    merged.arr(2);
    merged.s("merged");
    merged.variant(&count);
    frame.append(merged.buffer().substr(DMBUS_WIRE_HEADER_SIZE));
    frame.append(body + vc.paramsEnd, bodyLen - vc.paramsEnd);
    wire::putHeader(reinterpret_cast<uint8_t*>(frame.data()), uint32_t(frame.size() - 4), msg->h);
    return frame;
}

void Router::refill(PeerState* c, bool all)
{
    if (!c->lagging)
        return;
    Store& st = *c->load->store;
    while (!st.queue.empty() && (all || (refillLeft_ && peer_outputPending(c->peer) < kLagMark))) {
        if (!all) {
            refillLeft_--;
            passRefills_++;
        }
        Held h = std::move(st.queue.front());
        st.queue.pop_front();
        if (!h.key.empty()) {
            auto it = st.latest.find(h.key);
            if (it != st.latest.end() && it->second == st.front)
                st.latest.erase(it);
        }
        st.front++;
        st.bytes -= h.bytes;
        if (h.uid != c->uid)
            keepFor(c, h.uid, 0, h.bytes);
        if (!wire::peerUsable(c->peer))
            continue;
        if (h.merged > 1) {
            std::string frame = mergedFrame(h.msg.get(), h.merged, h.firstOld);
            if (!frame.empty()) {
                outputFor(c, h.uid, frame.size());
                wire::sendFrame(c->peer, frame);
                continue;
            }
        }
        outputFor(c, h.uid, h.msg->len);
        wire::relay(c->peer, h.msg.get());
    }
    if (!st.queue.empty() && !refillLeft_)
        armFanout();  // the next pass comes at once for the rest
    if (st.queue.empty()) {
        c->load->store.reset();
        c->lagging = false;
        std::erase(lagging_, c);
    }
    holdBytes(c);
    rest(c);
}


}  // namespace sysbus
