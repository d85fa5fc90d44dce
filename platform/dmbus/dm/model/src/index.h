// Entries of a list by key (a name, an instance's key or index), beside the
// list: the list keeps the order for walks, the index answers look-ups in
// constant time.
#ifndef DMBUS_DM_INDEX_H
#define DMBUS_DM_INDEX_H

#include "keyed_hash.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

namespace dm {

// The keys entries are found by. The key stays as it is while indexed.
struct ByName {
    template <typename T> std::string_view operator()(const T* x) const { return x->name; }
};
struct ByKey {
    template <typename T> std::string_view operator()(const T* x) const { return x->key; }
};
struct ByIndex {
    template <typename T> uint32_t operator()(const T* x) const { return x->index; }
};

// Open addressing with linear probing, at most half the slots used. A slot
// keeps 32 bits of its key's keyed hash (names, keys and indexes alike: bus
// clients choose them), so probes compare entries without reading them, and
// moving slots needs no entry either.
template <typename T, typename KeyOf> class Index {
public:
    using Key = std::conditional_t<std::is_same_v<KeyOf, ByIndex>, uint32_t, std::string_view>;

    T* find(Key key) const { return count_ == 0 ? nullptr : find(key, tagOf(key)); }

    // False, and nothing indexed, when another entry holds the key. May
    // throw std::bad_alloc (nothing indexed then either).
    bool insert(T* item)
    {
        const Key key = KeyOf{}(item);
        // The keyed hash is most of an insert's cost: taken once.
        const uint32_t tag = tagOf(key);
        if (count_ != 0 && find(key, tag))
            return false;
        if ((count_ + 1) * 2 > slots_.size())
            rehash(slots_.empty() ? 2 : bits_ + 1);
        place(Slot{tag, item});
        ++count_;
        return true;
    }

    // Removes the entry when the index holds this one.
    void erase(const T* item)
    {
        if (count_ == 0)
            return;
        size_t i = home(tagOf(KeyOf{}(item)));
        while (slots_[i].item && slots_[i].item != item)
            i = next(i);
        if (!slots_[i].item)
            return;
        // Moves later slots of the run back, so that no probe stops early.
        for (size_t j = next(i); slots_[j].item; j = next(j)) {
            size_t k = home(slots_[j].tag);
            bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (!stays) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = Slot{};
        --count_;
    }

    size_t size() const { return count_; }

    // The slot where a probe for key starts: for tests.
    size_t homeOf(Key key) const { return slots_.empty() ? 0 : home(tagOf(key)); }

    void clear()
    {
        slots_ = {};
        count_ = 0;
        bits_ = 0;
    }

    // Drops every entry and keeps the room, for entries of about as many.
    void empty()
    {
        if (count_ == 0)
            return;
        for (Slot& s : slots_)
            s = Slot{};
        count_ = 0;
    }

private:
    struct Slot {
        uint32_t tag = 0;
        T* item = nullptr;
    };

    T* find(Key key, uint32_t tag) const
    {
        for (size_t i = home(tag);; i = next(i)) {
            const Slot& s = slots_[i];
            if (!s.item)
                return nullptr;
            if (s.tag == tag && KeyOf{}(s.item) == key)
                return s.item;
        }
    }

    template <typename K> static uint32_t tagOf(K key)
    {
        uint64_t h = tableHash(processHashKey(), key);
        return static_cast<uint32_t>(h ^ (h >> 32));
    }
    // Fibonacci hashing: the top bits of the product spread any tags.
    size_t home(uint32_t tag) const { return static_cast<size_t>((tag * 0x9E3779B97F4A7C15ull) >> (64 - bits_)); }
    size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

    void place(Slot s)
    {
        size_t i = home(s.tag);
        while (slots_[i].item)
            i = next(i);
        slots_[i] = s;
    }

    void rehash(unsigned bits)
    {
        std::vector<Slot> old(size_t(1) << bits);
        old.swap(slots_);
        bits_ = bits;
        for (const Slot& s : old) {
            if (s.item)
                place(s);
        }
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
    unsigned bits_ = 0;
};

template <typename T> using NameIndex = Index<T, ByName>;

} // namespace dm

#endif
