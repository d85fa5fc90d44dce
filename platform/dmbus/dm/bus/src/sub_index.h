// The served subscriptions of a context, found by what they follow: the
// object (index notation), the kind of change, and how deep below it. A
// change looks up the object it happened at and each object above it, and
// walks only the subscriptions whose kind and depth reach it, so that it
// costs in proportion to the subscriptions it goes to; ending one unlinks
// it in constant time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <dmbus/dm/request.h>

namespace dmbus::bus {

// The kinds of change a subscription asks for, one list each.
constexpr int kChangeKinds = 4;

// A place in a circular list; a list's own one stands for its ends.
struct SubLink {
    SubLink* prev = this;
    SubLink* next = this;
    SubLink() = default;
    SubLink(const SubLink&) = delete;
    SubLink& operator=(const SubLink&) = delete;
    bool alone() const { return next == this; }
};

// What a served request keeps while it follows changes (small: a host may
// hold hundreds of thousands).
struct Subscription {
    request_t* req = nullptr;
    const std::string* base = nullptr;  // the object followed (the index's key)
    uint32_t depth = 0;                 // levels below it (0xFFFFFFFF: all)
    SubLink links[kChangeKinds];        // in the list of each kind it asks for
};

class SubIndex {
public:
    SubIndex() = default;
    SubIndex(const SubIndex&) = delete;
    SubIndex& operator=(const SubIndex&) = delete;

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    // Files sub (its req, depth) under base, for the kinds of change attrs
    // ask for.
    void add(Subscription* sub, const std::string& base, uint32_t attrs);
    void remove(Subscription* sub);
    // The subscriptions to changes of `kind` (0..3) at path, appended to out.
    void match(const std::string& path, int kind, std::vector<request_t*>& out) const;
    // Every subscription, once.
    std::vector<request_t*> all() const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // The lists of one object, per kind, by depth (0xFFFFFFFF: all).
    struct Bucket {
        std::map<uint32_t, SubLink> byDepth[kChangeKinds];
        size_t count = 0;
    };
    void collect(std::string_view base, uint32_t levels, int kind, std::vector<request_t*>& out) const;

    std::unordered_map<std::string, Bucket, Hash, std::equal_to<>> buckets_;
    size_t count_ = 0;
};

}  // namespace dmbus::bus
