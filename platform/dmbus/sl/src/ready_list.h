// The ready list: an intrusive ring with a sentinel, so that a pass takes
// the whole list in one step and a node leaves it without knowing which
// list holds it.
#pragma once

#include <cstdint>

namespace sl {

struct ring {
    ring* prev = nullptr;   // both null: on no list
    ring* next = nullptr;
    uint64_t epoch = 0;     // the list's epoch when it joined
    bool linked() const { return next != nullptr; }
    void unlink()
    {
        prev->next = next;
        next->prev = prev;
        prev = next = nullptr;
    }
};

struct ring_list {
    ring head;   // sentinel
    ring_list() { head.prev = head.next = &head; }
    ring_list(const ring_list&) = delete;
    ring_list& operator=(const ring_list&) = delete;

    bool empty() const { return head.next == &head; }
    ring* first() { return empty() ? nullptr : head.next; }
    ring* end() { return &head; }
    void push_back(ring* n)
    {
        n->prev = head.prev;
        n->next = &head;
        head.prev->next = n;
        head.prev = n;
    }
    ring* pop_front()
    {
        if (empty())
            return nullptr;
        ring* n = head.next;
        n->unlink();
        return n;
    }
    // Every node of `from` moves to the end of this list.
    void take_all(ring_list& from)
    {
        if (from.empty())
            return;
        ring* a = from.head.next;
        ring* z = from.head.prev;
        a->prev = head.prev;
        head.prev->next = a;
        z->next = &head;
        head.prev = z;
        from.head.prev = from.head.next = &from.head;
    }
    // Unlinks whatever is left.
    void clear()
    {
        while (pop_front()) {
        }
    }
};

} // namespace sl
