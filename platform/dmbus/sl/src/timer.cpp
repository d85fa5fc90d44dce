// Process-global one-shot timers.
#include "internal.h"

#include <time.h>

#include <new>

struct _dmbus_timer_t {
    llist_iterator_t node{};
    dmbus_timer_timeout_handler_t handler = nullptr;
    void* user = nullptr;
    bool armed = false;
    bool dead = false;
    int64_t deadline = 0;
    uint64_t armed_pass = 0;   // fires only in a pass after this one
};

namespace {

llist_t timers{};
size_t armed_count = 0;   // lets a pass without armed timers skip the clock

void set_armed(dmbus_timer_t* t, bool armed)
{
    if (t->armed != armed)
        armed_count += armed ? 1 : static_cast<size_t>(-1);
    t->armed = armed;
}
std::vector<dmbus_timer_t*> dead_timers;
std::vector<dmbus_timer_t*> firing;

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
    if (!armed_count)
        return false;
    bool any = false;
    llist_for_each(it, &timers) {
        dmbus_timer_t* t = timer_of(it);
        if (t->armed && (!any || t->deadline < *deadline)) {
            *deadline = t->deadline;
            any = true;
        }
    }
    return any;
}

void run_timers(uint64_t p)
{
    if (!armed_count)
        return;
    int64_t now = now_ns();
    firing.clear();
    llist_for_each(it, &timers) {
        dmbus_timer_t* t = timer_of(it);
        if (t->armed && t->armed_pass < p && t->deadline <= now) {
            try {
                firing.push_back(t);
            } catch (const std::bad_alloc&) {
                break;   // the rest fire in a later pass
            }
        }
    }
    // Earlier handlers may stop, restart or destroy later timers; a
    // destroyed one stays in memory until the end of the pass.
    for (dmbus_timer_t* t : firing) {
        if (t->dead || !t->armed || t->armed_pass >= p)
            continue;
        set_armed(t, false);
        if (t->handler)
            t->handler(t, t->user);
    }
    firing.clear();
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
    armed_count = 0;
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
    set_armed(timer, true);
    timer->deadline = sl::now_ns() + static_cast<int64_t>(timeout) * 1000000;
    timer->armed_pass = sl::pass;
    return true;
}

bool dmbus_timer_stop(dmbus_timer_t* timer)
{
    if (!usable(timer))
        return false;
    set_armed(timer, false);
    return true;
}

void dmbus_timer_destroy(dmbus_timer_t* timer)
{
    if (!usable(timer))
        return;
    llist_iterator_take(&timer->node);
    set_armed(timer, false);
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
