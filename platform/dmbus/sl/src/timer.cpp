// Process-global one-shot timers.
#include "internal.h"

#include <time.h>

#include <cstdint>
#include <new>

struct _dmbus_timer_t {
    llist_iterator_t node{};
    dmbus_timer_timeout_handler_t handler = nullptr;
    void* user = nullptr;
    bool armed = false;
    bool dead = false;
    int64_t deadline = 0;
    uint64_t order = 0;        // start order: ties fire first come, first served
    uint64_t armed_pass = 0;   // fires only in a pass after this one
    size_t slot = SIZE_MAX;    // place in the heap while armed
};

namespace sl {

std::vector<dmbus_timer_t*> timer_heap;
std::vector<dmbus_timer_t*> dead_timer_list;

} // namespace sl

namespace {

// Every timer lives in the list; armed ones also in a binary heap on
// (deadline, start order), so a wait and a pass look only at due timers.
llist_t timers{};
std::vector<dmbus_timer_t*>& heap = sl::timer_heap;
uint64_t starts = 0;
std::vector<dmbus_timer_t*>& dead_timers = sl::dead_timer_list;

bool before(const dmbus_timer_t* a, const dmbus_timer_t* b)
{
    return a->deadline != b->deadline ? a->deadline < b->deadline : a->order < b->order;
}

void place(size_t i, dmbus_timer_t* t)
{
    heap[i] = t;
    t->slot = i;
}

void sift_up(size_t i)
{
    dmbus_timer_t* t = heap[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!before(t, heap[parent]))
            break;
        place(i, heap[parent]);
        i = parent;
    }
    place(i, t);
}

void sift_down(size_t i)
{
    dmbus_timer_t* t = heap[i];
    size_t n = heap.size();
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n)
            break;
        if (child + 1 < n && before(heap[child + 1], heap[child]))
            child++;
        if (!before(heap[child], t))
            break;
        place(i, heap[child]);
        i = child;
    }
    place(i, t);
}

void unheap(dmbus_timer_t* t)
{
    if (t->slot == SIZE_MAX)
        return;
    size_t i = t->slot;
    t->slot = SIZE_MAX;
    dmbus_timer_t* last = heap.back();
    heap.pop_back();
    if (last == t)
        return;
    place(i, last);
    sift_down(i);
    sift_up(last->slot);
}

bool arm(dmbus_timer_t* t, int64_t deadline)
{
    if (t->slot == SIZE_MAX) {
        try {
            heap.push_back(t);
        } catch (const std::bad_alloc&) {
            dmbus_error = dmbus_error_no_memory;
            return false;
        }
        t->slot = heap.size() - 1;
    }
    t->deadline = deadline;
    t->order = ++starts;
    t->armed = true;
    t->armed_pass = sl::pass;
    sift_down(t->slot);
    sift_up(t->slot);
    return true;
}

void disarm(dmbus_timer_t* t)
{
    unheap(t);
    t->armed = false;
}

bool usable(const dmbus_timer_t* t)
{
    if (!t || t->dead)
        return sl::invalid_param();
    return true;
}

dmbus_timer_t* timer_of(llist_iterator_t* it) { return llist_item_data(it, dmbus_timer_t, node); }

} // namespace

namespace sl {

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool next_timer(int64_t* deadline)
{
    if (heap.empty())
        return false;
    *deadline = heap.front()->deadline;
    return true;
}

void run_due_timers(uint64_t p)
{
    int64_t now = now_ns();
    // Take out every due timer first: handlers may start, stop or destroy
    // any timer, and one started in this pass waits for a later one.
    std::vector<dmbus_timer_t*> firing;
    std::vector<dmbus_timer_t*> later;
    while (!heap.empty() && heap.front()->deadline <= now) {
        dmbus_timer_t* t = heap.front();
        unheap(t);
        try {
            (t->armed_pass < p ? firing : later).push_back(t);
        } catch (const std::bad_alloc&) {
            arm(t, t->deadline);   // fires in a later pass
            break;
        }
    }
    // Back in, before any handler runs (the heap keeps its capacity).
    for (dmbus_timer_t* t : later) {
        heap.push_back(t);
        t->slot = heap.size() - 1;
        sift_up(t->slot);
    }
    // A destroyed timer stays in memory until the end of the pass.
    for (dmbus_timer_t* t : firing) {
        if (t->dead || !t->armed || t->slot != SIZE_MAX)
            continue;   // stopped, destroyed or started again by an earlier handler
        t->armed = false;
        if (t->handler)
            t->handler(t, t->user);
    }
}

void free_dead_timers()
{
    for (dmbus_timer_t* t : dead_timers)
        delete t;
    dead_timers.clear();
}

void destroy_all_timers()
{
    while (llist_iterator_t* it = llist_takeFirst(&timers))
        delete timer_of(it);
    heap.clear();
    free_dead_timers();
}

} // namespace sl

extern "C" {

dmbus_timer_t* dmbus_timer_create(void)
{
    auto* t = new (std::nothrow) dmbus_timer_t;
    if (!t) {
        dmbus_error = dmbus_error_no_memory;
        return nullptr;
    }
    llist_append(&timers, &t->node);
    return t;
}

bool dmbus_timer_setHandler(dmbus_timer_t* timer, dmbus_timer_timeout_handler_t handler)
{
    if (!usable(timer))
        return false;
    timer->handler = handler;
    return true;
}

bool dmbus_timer_setUserData(dmbus_timer_t* timer, void* userdata)
{
    if (!usable(timer))
        return false;
    timer->user = userdata;
    return true;
}

bool dmbus_timer_start(dmbus_timer_t* timer, uint32_t timeout)
{
    if (!usable(timer))
        return false;
    return arm(timer, sl::now_ns() + static_cast<int64_t>(timeout) * 1000000);
}

bool dmbus_timer_stop(dmbus_timer_t* timer)
{
    if (!usable(timer))
        return false;
    disarm(timer);
    return true;
}

void dmbus_timer_destroy(dmbus_timer_t* timer)
{
    if (!usable(timer))
        return;
    llist_iterator_take(&timer->node);
    disarm(timer);
    if (sl::pass_depth == 0) {
        delete timer;
        return;
    }
    timer->dead = true;
    try {
        dead_timers.push_back(timer);
    } catch (const std::bad_alloc&) {
        // Leaked rather than freed under the loop's feet.
    }
}

} // extern "C"
