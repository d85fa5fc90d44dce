// Heap blocks of the peers' buffers and of large messages. A large message
// would otherwise make the heap grow and shrink each time (the C library
// maps and unmaps big blocks, or trims its top), and every page it touches
// anew costs a fault: large blocks are kept for the next one instead, up to
// a bound, and go back to the system once the loop has gone a while
// without using any.
#include "internal.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using sl::kept_total;
using sl::trim_due;

namespace {

constexpr size_t keep_bytes = size_t(16) << 20;
constexpr size_t keep_count = 8;
constexpr int64_t idle_ns = int64_t(1000) * 1000000;

struct kept_block {
    char* p;
    size_t cap;
};

// Smallest first: a request takes the smallest block that fits. Never
// destroyed: a block given back during exit still finds it.
std::vector<kept_block>& kept()
{
    static auto* blocks = new std::vector<kept_block>;
    return *blocks;
}
int64_t last_use = 0;

void used()
{
    last_use = sl::now_ns();
}

bool keep(char* p, size_t cap)
{
    auto& v = kept();
    if (v.size() >= keep_count || kept_total + cap > keep_bytes)
        return false;
    try {
        auto at = std::lower_bound(v.begin(), v.end(), cap, [](const kept_block& b, size_t c) { return b.cap < c; });
        v.insert(at, kept_block{p, cap});
    } catch (const std::bad_alloc&) {
        return false;
    }
    kept_total += cap;
    return true;
}

// Small blocks of the sizes every message goes through (a frame taken out
// of an input buffer, a short output queue) come and go once per message:
// a few of each size class wait on a free list for the next one instead of
// going through the C library each time.
struct small_free {
    char* head[sl::small_classes] = {};
    size_t count[sl::small_classes] = {};
};
small_free small;

char* take_small(size_t size, size_t* capacity)
{
    // The capacity given out is the size asked for (what the buffer budget
    // counts); the block is as large as its class, which the capacity given
    // back names again.
    size_t c = sl::small_class(size);
    size_t cap = sl::small_min << c;
    char* p = small.head[c];
    if (p) {
        SL_UNPOISON(p, cap);
        std::memcpy(&small.head[c], p, sizeof(char*));
        small.count[c]--;
    } else {
        p = static_cast<char*>(std::malloc(cap));
    }
    *capacity = p ? size : 0;
    return p;
}

bool give_small(char* block, size_t capacity)
{
    if (capacity > sl::small_max)
        return false;
    size_t c = sl::small_class(capacity);
    if (small.count[c] >= sl::small_keep)
        return false;
    std::memcpy(block, &small.head[c], sizeof(char*));
    // The link stays readable, so that a leak check still finds the rest.
    SL_POISON(block + sizeof(char*), (sl::small_min << c) - sizeof(char*));
    small.head[c] = block;
    small.count[c]++;
    return true;
}

void release_small()
{
    for (size_t c = 0; c < sl::small_classes; c++) {
        while (char* p = small.head[c]) {
            SL_UNPOISON(p, sl::small_min << c);
            std::memcpy(&small.head[c], p, sizeof(char*));
            std::free(p);
        }
        small.count[c] = 0;
    }
}

} // namespace

namespace sl {

size_t small_class(size_t size)
{
    size_t c = 0;
    while ((small_min << c) < size)
        c++;
    return c;
}

size_t small_pooled()
{
    size_t n = 0;
    for (size_t c : small.count)
        n += c;
    return n;
}

char* take_block(size_t size, size_t* capacity)
{
    if (size == 0)
        size = 1;
    if (size <= small_max)
        return take_small(size, capacity);
    if (size >= block_keep_from) {
        auto& v = kept();
        auto at = std::lower_bound(v.begin(), v.end(), size, [](const kept_block& b, size_t c) { return b.cap < c; });
        // One much larger would be charged whole to the peer that takes it
        // (the buffer budget counts capacity): only one of about the size.
        if (at != v.end() && at->cap - size <= size / 4 + 4095) {
            kept_block b = *at;
            v.erase(at);
            kept_total -= b.cap;
            used();
            *capacity = b.cap;
            return b.p;
        }
        used();
        // Whole pages: the block is reused for messages of about its size.
        size = (size + 4095) & ~size_t(4095);
    }
    char* p = static_cast<char*>(std::malloc(size));
    *capacity = p ? size : 0;
    return p;
}

void give_block(char* block, size_t capacity)
{
    if (!block)
        return;
    if (give_small(block, capacity))
        return;
    if (capacity >= block_keep_from) {
        used();
        if (keep(block, capacity))
            return;
        trim_due = true;
    }
    std::free(block);
}

int blocks_due_ms()
{
    if (!blocks_waiting())
        return -1;
    int64_t left = last_use + idle_ns - now_ns();
    return left <= 0 ? 0 : int((left + 999999) / 1000000);
}

void blocks_idle()
{
    if (!blocks_waiting() || now_ns() - last_use < idle_ns)
        return;
    release_blocks();
}

size_t kept_total = 0;
bool trim_due = false;

void drop_kept_blocks()
{
    for (const kept_block& b : kept())
        std::free(b.p);
    kept().clear();
    kept().shrink_to_fit();
    kept_total = 0;
    trim_due = true;
}

void release_blocks()
{
    drop_kept_blocks();
    release_small();
    trim_due = false;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// ---- byte queues ------------------------------------------------------------

char* byte_queue::make_room(size_t n)
{
    size_t live = size();
    if (off && live + n <= cap && off >= cap / 2) {
        // Most of it was consumed: move the rest down rather than grow.
        std::memmove(buf, buf + off, live);
        off = 0;
        end = live;
        return buf + end;
    }
    move_to(std::max(live + n, cap * 2));
    return buf + end;
}

void byte_queue::move_to(size_t size)
{
    size_t live = end - off;
    size_t ncap = 0;
    char* nb = take_block(size, &ncap);
    if (!nb)
        throw std::bad_alloc();
    if (live)
        std::memcpy(nb, buf + off, live);
    give_block(buf, cap);
    buf = nb;
    cap = ncap;
    off = 0;
    end = live;
}

void byte_queue::reserve(size_t total)
{
    // The message's own size, not a doubling: its block is charged whole
    // to the peer, and goes on with it when it is taken out.
    if (total > size() && cap - off < total)
        move_to(total);
    else if (total > size())
        room(total - size());
    want = total;
}

void byte_queue::compact()
{
    std::memmove(buf, buf + off, end - off);
    end -= off;
    off = 0;
}

void byte_queue::adopt(char* block, size_t capacity, size_t offset, size_t len)
{
    release();
    buf = block;
    cap = capacity;
    off = offset;
    end = offset + len;
}

char* byte_queue::take(size_t* capacity, size_t* offset)
{
    char* b = buf;
    *capacity = cap;
    *offset = off;
    buf = nullptr;
    cap = off = end = want = 0;
    return b;
}

void byte_queue::release()
{
    give_block(buf, cap);
    buf = nullptr;
    cap = off = end = want = 0;
}

} // namespace sl

extern "C" {

void* connection_takeBlock(size_t size, size_t* capacity)
{
    if (!capacity) {
        sl::invalid_param();
        return nullptr;
    }
    char* p = sl::take_block(size, capacity);
    if (!p)
        dmbus_error = dmbus_error_no_memory;
    return p;
}

void connection_giveBlock(void* block, size_t capacity)
{
    sl::give_block(static_cast<char*>(block), capacity);
}

} // extern "C"
