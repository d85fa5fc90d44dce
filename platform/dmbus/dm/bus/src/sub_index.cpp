/*
 * Indexes subscriptions by the object they follow, then per kind of change, in one circular list
 * per depth, so a change reads only the lists whose depth reaches it. add links a subscription
 * into the list of each kind it asks for and points base at the bucket's key; remove unlinks it
 * and drops emptied lists and buckets. match walks the root and every prefix of a path, and all
 * lists each subscription once.
 */
#include "sub_index.h"

#include <algorithm>

namespace dmbus::bus {

namespace {

// The list of each kind, in the order of notification types 1, 2, 3 and
// the others.
constexpr uint32_t kKindBits[kChangeKinds] = {request_notify_value_changed, request_notify_object_added,
                                              request_notify_object_deleted, request_notify_custom};

// Steps back kind elements to links[0], then back the field's offset to the Subscription; link
// must be links[kind] of one.
const Subscription* owner(const SubLink* link, int kind)
{
    return reinterpret_cast<const Subscription*>(reinterpret_cast<const char*>(link - kind) -
                                                 offsetof(Subscription, links));
}

}  // namespace

void SubIndex::add(Subscription* sub, const std::string& base, uint32_t attrs)
{
    auto it = buckets_.try_emplace(base).first;
    Bucket& b = it->second;
    // The key sits in the map's node and keeps its address across rehashes until the bucket is
    // erased.
    sub->base = &it->first;
    for (int k = 0; k < kChangeKinds; k++) {
        if (!(attrs & kKindBits[k]))
            continue;
        SubLink& list = b.byDepth[k][sub->depth];
        SubLink& e = sub->links[k];
        // Inserts before the list's own link, at the tail; operator[] creates the depth's list on
        // first use.
        e.prev = list.prev;
        e.next = &list;
        list.prev->next = &e;
        list.prev = &e;
    }
    b.count++;
    count_++;
}

void SubIndex::remove(Subscription* sub)
{
    if (!sub->base)
        return;
    auto it = buckets_.find(*sub->base);
    sub->base = nullptr;
    if (it == buckets_.end())
        return;
    Bucket& b = it->second;
    for (int k = 0; k < kChangeKinds; k++) {
        SubLink& e = sub->links[k];
        if (e.alone())
            continue;
        SubLink* before = e.prev;
        e.prev->next = e.next;
        e.next->prev = e.prev;
        e.prev = e.next = &e;
        // The list's own link is alone once it lost its last one.
        if (before->alone()) {
            auto& byDepth = b.byDepth[k];
            auto d = byDepth.find(sub->depth);
            if (d != byDepth.end() && d->second.alone())
                byDepth.erase(d);
        }
    }
    count_--;
    if (--b.count == 0)
        buckets_.erase(it);
}

void SubIndex::collect(std::string_view base, uint32_t levels, int kind, std::vector<request_t*>& out) const
{
    auto it = buckets_.find(base);
    if (it == buckets_.end())
        return;
    const auto& byDepth = it->second.byDepth[kind];
    // lower_bound keeps only depths at or beyond levels; the all-depths value sorts last and
    // always qualifies.
    for (auto d = byDepth.lower_bound(levels); d != byDepth.end(); ++d)
        for (const SubLink* e = d->second.next; e != &d->second; e = e->next)
            out.push_back(owner(e, kind)->req);
}

void SubIndex::match(const std::string& path, int kind, std::vector<request_t*>& out) const
{
    if (empty())
        return;
    // The root follows everything; then each object from the top down to
    // the one the change happened at.
    uint32_t levels = path.empty() ? 0 : 1;
    for (char c : path)
        levels += c == '.';
    collect({}, levels, kind, out);
    for (size_t at = 0; at < path.size(); at++) {
        at = path.find('.', at);
        if (at == std::string::npos)
            at = path.size();
        levels--;
        collect(std::string_view(path).substr(0, at), levels, kind, out);
    }
}

std::vector<request_t*> SubIndex::all() const
{
    std::vector<request_t*> out;
    for (const auto& [base, b] : buckets_)
        for (int k = 0; k < kChangeKinds; k++)
            for (const auto& [depth, list] : b.byDepth[k])
                for (const SubLink* e = list.next; e != &list; e = e->next)
                    out.push_back(owner(e, k)->req);
    // One asking for several kinds is in several lists.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace dmbus::bus
