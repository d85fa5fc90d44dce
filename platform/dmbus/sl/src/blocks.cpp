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

namespace sl {
extern size_t kept_total;
}
using sl::kept_total;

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
// Large blocks went back to the C library: its free pages are given back
// to the system once idle.
bool trim_due = false;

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

} // namespace

namespace sl {

char* take_block(size_t size, size_t* capacity)
{
    if (size == 0)
        size = 1;
    if (size >= block_keep_from) {
        auto& v = kept();
        auto at = std::lower_bound(v.begin(), v.end(), size, [](const kept_block& b, size_t c) { return b.cap < c; });
        if (at != v.end()) {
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
    if (kept().empty() && !trim_due)
        return -1;
    int64_t left = last_use + idle_ns - now_ns();
    return left <= 0 ? 0 : int((left + 999999) / 1000000);
}

void blocks_idle()
{
    if ((kept().empty() && !trim_due) || now_ns() - last_use < idle_ns)
        return;
    release_blocks();
}

size_t kept_total = 0;

void release_blocks()
{
    for (const kept_block& b : kept())
        std::free(b.p);
    kept().clear();
    kept().shrink_to_fit();
    kept_total = 0;
    trim_due = false;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// ---- byte queues ------------------------------------------------------------

char* byte_queue::room(size_t n)
{
    if (cap - end >= n)
        return buf + end;
    size_t live = size();
    if (off && live + n <= cap && off >= cap / 2) {
        // Most of it was consumed: move the rest down rather than grow.
        std::memmove(buf, buf + off, live);
        off = 0;
        end = live;
        return buf + end;
    }
    size_t grown = std::max(live + n, cap * 2);
    size_t ncap = 0;
    char* nb = take_block(grown, &ncap);
    if (!nb)
        throw std::bad_alloc();
    if (live)
        std::memcpy(nb, buf + off, live);
    give_block(buf, cap);
    buf = nb;
    cap = ncap;
    off = 0;
    end = live;
    return buf + end;
}

void byte_queue::append(const void* p, size_t n)
{
    if (!n)
        return;
    std::memcpy(room(n), p, n);
    end += n;
}

void byte_queue::reserve(size_t total)
{
    if (total > size())
        room(total - size());
    want = total;
}

void byte_queue::consume(size_t n)
{
    n = std::min(n, size());
    off += n;
    want = want > n ? want - n : 0;
    if (off == end) {
        off = end = 0;
        if (cap > keep)
            release();
    } else if (off >= read_chunk && off * 2 >= end) {
        std::memmove(buf, buf + off, end - off);
        end -= off;
        off = 0;
    }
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
