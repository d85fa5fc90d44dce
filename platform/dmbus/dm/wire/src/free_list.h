// Objects that come and go once per message (messages, routes, legs, the
// nodes of the tables that find them) wait on a short free list for the
// next one instead of going back to the heap each time. The loop runs on
// one thread, as the block lists below it do.
#pragma once

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define DMBUS_FREE_LIST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DMBUS_FREE_LIST_ASAN 1
#endif
#endif
#ifdef DMBUS_FREE_LIST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace dmbus::wire {

// At most Keep pieces of Size bytes wait; others go to the heap.
template <size_t Size, size_t Keep = 32> class FreeList {
    static_assert(Size >= sizeof(void*));

public:
    static void* take()
    {
        if (void* p = pop())
            return p;
        return ::operator new(Size);
    }
    static void* tryTake() noexcept
    {
        if (void* p = pop())
            return p;
        return ::operator new(Size, std::nothrow);
    }
    static void give(void* p) noexcept
    {
        if (!p)
            return;
        if (count_ >= Keep) {
            ::operator delete(p);
            return;
        }
        auto* n = static_cast<Node*>(p);
        n->next = head_;
        head_ = n;
        count_++;
#ifdef DMBUS_FREE_LIST_ASAN
        // A piece on the list is nobody's: a use after its free still shows.
        ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(p) + sizeof(Node), Size - sizeof(Node));
#endif
    }
    static size_t waiting() { return count_; }

private:
    struct Node {
        Node* next;
    };
    static void* pop() noexcept
    {
        Node* n = head_;
        if (!n)
            return nullptr;
        head_ = n->next;
        count_--;
#ifdef DMBUS_FREE_LIST_ASAN
        ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<char*>(n) + sizeof(Node), Size - sizeof(Node));
#endif
        return n;
    }
    static inline Node* head_ = nullptr;
    static inline size_t count_ = 0;
};

// Class-level allocation of T from its free list. A class derived from T
// and deleted as one is a different size: it uses the heap.
template <class T, size_t Keep = 32> struct Pooled {
    static void* operator new(size_t n)
    {
        return n == sizeof(T) ? FreeList<sizeof(T), Keep>::take() : ::operator new(n);
    }
    static void* operator new(size_t n, const std::nothrow_t&) noexcept
    {
        return n == sizeof(T) ? FreeList<sizeof(T), Keep>::tryTake() : ::operator new(n, std::nothrow);
    }
    static void operator delete(void* p, size_t n) noexcept
    {
        if (n == sizeof(T))
            FreeList<sizeof(T), Keep>::give(p);
        else
            ::operator delete(p);
    }
};

// An allocator for node-based containers: single nodes from the free list
// of their size, arrays (a table's buckets) from the heap.
template <class T, size_t Keep = 32> struct PoolAllocator {
    using value_type = T;
    template <class U> struct rebind {
        using other = PoolAllocator<U, Keep>;
    };
    PoolAllocator() = default;
    template <class U> PoolAllocator(const PoolAllocator<U, Keep>&) noexcept {}
    T* allocate(size_t n)
    {
        if (n == 1)
            return static_cast<T*>(FreeList<sizeof(T) < sizeof(void*) ? sizeof(void*) : sizeof(T), Keep>::take());
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept
    {
        if (n == 1)
            FreeList<sizeof(T) < sizeof(void*) ? sizeof(void*) : sizeof(T), Keep>::give(p);
        else
            ::operator delete(p);
    }
    template <class U> bool operator==(const PoolAllocator<U, Keep>&) const noexcept { return true; }
};

}  // namespace dmbus::wire
