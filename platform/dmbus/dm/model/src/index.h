// Entries of a list by key (a name, an instance's key or index), beside the
// list: the list keeps the order for walks, the index answers look-ups in
// constant time.
#ifndef DMBUS_DM_INDEX_H
#define DMBUS_DM_INDEX_H

#include "keyed_hash.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Whether two names or keys are the same bytes. Mostly short: up to 16
// bytes compared in two loads a side, inline, without a call.
inline bool sameBytes(std::string_view a, std::string_view b)
{
    const size_t n = a.size();
    if (n != b.size())
        return false;
    const char* p = a.data();
    const char* q = b.data();
    auto load64 = [](const char* x) {
        uint64_t w;
        std::memcpy(&w, x, sizeof w);
        return w;
    };
    auto load32 = [](const char* x) {
        uint32_t w;
        std::memcpy(&w, x, sizeof w);
        return w;
    };
    if (n > 16)
        return std::memcmp(p, q, n) == 0;
    if (n >= 8)
        return load64(p) == load64(q) && load64(p + n - 8) == load64(q + n - 8);
    if (n >= 4)
        return load32(p) == load32(q) && load32(p + n - 4) == load32(q + n - 4);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != q[i])
            return false;
    }
    return true;
}
inline bool sameBytes(uint32_t a, uint32_t b) { return a == b; }

// Up to scannedUpTo entries sit packed at the front of the slots and a
// look-up scans them: bounded work whatever the names, and cheaper than the
// keyed hash. A slot keeps a plain fingerprint of its key then (its length
// and last bytes: names in one list mostly differ at the end).
//
// Past that, open addressing with linear probing, at most half the slots
// used. A slot keeps 32 bits of its key's keyed hash (names, keys and
// indexes alike: bus clients choose them), so probes compare entries
// without reading them, and moving slots needs no entry either. A table
// that shrinks to half the scanned bound is packed again: a list that
// hovers at the bound does not switch at every change.
template <typename T, typename KeyOf> class Index {
public:
    using Key = std::conditional_t<std::is_same_v<KeyOf, ByIndex>, uint32_t, std::string_view>;

    static constexpr size_t scannedUpTo = 16;

    T* find(Key key) const
    {
        if (count_ == 0)
            return nullptr;
        return hashed() ? find(key, tagOf(key)) : scan(key, fingerprint(key));
    }

    // False, and nothing indexed, when another entry holds the key. May
    // throw std::bad_alloc (nothing indexed then either).
    bool insert(T* item)
    {
        const Key key = KeyOf{}(item);
        if (!hashed()) {
            const uint32_t print = fingerprint(key);
            if (count_ != 0 && scan(key, print))
                return false;
            if (count_ < scannedUpTo) {
                if (count_ == slots_.size())
                    slots_.resize(slots_.empty() ? 2 : slots_.size() * 2);
                slots_[count_++] = Slot{print, item};
                return true;
            }
            toHashed();
        }
        // The keyed hash is most of an insert's cost: taken once.
        const uint32_t tag = tagOf(key);
        if (find(key, tag))
            return false;
        if ((count_ + 1) * 2 > slots_.size())
            rehash(bits_ + 1);
        place(Slot{tag, item});
        ++count_;
        return true;
    }

    // Removes the entry when the index holds this one.
    void erase(const T* item)
    {
        if (count_ == 0)
            return;
        if (!hashed()) {
            for (size_t i = 0; i < count_; ++i) {
                if (slots_[i].item == item) {
                    slots_[i] = slots_[--count_];
                    slots_[count_] = Slot{};
                    return;
                }
            }
            return;
        }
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
        if (count_ <= scannedUpTo / 2)
            toScanned();
    }

    size_t size() const { return count_; }

    // Whether look-ups go through the keyed hash: for tests.
    bool hashed() const { return bits_ != 0; }

    // The slot where a probe for key starts (0 while scanned): for tests.
    size_t homeOf(Key key) const { return hashed() ? home(tagOf(key)) : 0; }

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
        bits_ = 0;
    }

private:
    struct Slot {
        uint32_t tag = 0;
        T* item = nullptr;
    };

    T* scan(Key key, uint32_t print) const
    {
        for (const Slot *s = slots_.data(), *end = s + count_; s != end; ++s) {
            if (s->tag == print && sameBytes(KeyOf{}(s->item), key))
                return s->item;
        }
        return nullptr;
    }

    T* find(Key key, uint32_t tag) const
    {
        for (size_t i = home(tag);; i = next(i)) {
            const Slot& s = slots_[i];
            if (!s.item)
                return nullptr;
            if (s.tag == tag && sameBytes(KeyOf{}(s.item), key))
                return s.item;
        }
    }

    static uint32_t fingerprint(uint32_t index) { return index; }
    static uint32_t fingerprint(std::string_view name)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(name.data());
        const size_t n = name.size();
        uint32_t last = 0;
        if (n >= 4)
            std::memcpy(&last, p + n - 4, sizeof last);
        else if (n != 0)
            last = uint32_t(p[0]) | uint32_t(p[n / 2]) << 8 | uint32_t(p[n - 1]) << 16;
        return last ^ static_cast<uint32_t>(n) * 0x9E3779B9u;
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

    // From packed entries to a table of their keyed hashes, in the room the
    // slots have when it suffices.
    void toHashed()
    {
        Slot packed[scannedUpTo];
        for (size_t i = 0; i < count_; ++i)
            packed[i] = Slot{tagOf(KeyOf{}(slots_[i].item)), slots_[i].item};
        unsigned bits = 1;
        while ((size_t(1) << bits) < (count_ + 1) * 2 || (size_t(1) << bits) < slots_.size())
            ++bits;
        if (slots_.size() == (size_t(1) << bits)) {
            for (Slot& s : slots_)
                s = Slot{};
        } else {
            std::vector<Slot>(size_t(1) << bits).swap(slots_);
        }
        bits_ = bits;
        for (size_t i = 0; i < count_; ++i)
            place(packed[i]);
    }

    // Back to packed entries, in room for the scanned bound (a table is
    // larger than that), so that a list hovering about the bound costs a
    // switch of that size, not of the largest it once was. Never throws.
    void toScanned()
    {
        size_t n = 0;
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].item)
                slots_[n++] = Slot{fingerprint(KeyOf{}(slots_[i].item)), slots_[i].item};
        }
        slots_.resize(scannedUpTo);
        for (size_t i = n; i < scannedUpTo; ++i)
            slots_[i] = Slot{};
        try {
            slots_.shrink_to_fit();
        } catch (...) {
        }
        bits_ = 0;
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
