// A benchmark's client of the system bus: one context, a request sent and
// waited for, and a process's memory.
#pragma once

#include <dmbus/dmbus.h>

#include <sys/types.h>

#include <fstream>
#include <string>

namespace benchbus {

inline dmbus_t* ctx = nullptr;
inline peer_info_t* bus = nullptr;
inline llist_t loop;

// The context, on the system bus that DMBUS_SYSTEM (or the default) names.
inline bool connect(const char* name)
{
    llist_initialize(&loop);
    ctx = dmbus_create(name, 0, nullptr);
    if (!ctx)
        return false;
    llist_append(&loop, connection_getIterator(dmbus_connection(ctx)));
    bus = dmbus_systemBus(ctx, true);
    return bus != nullptr;
}

// Sends req (taking it) and waits for its end: true when the answer holds
// no error item and no function result false.
inline bool roundTrip(request_t* req)
{
    if (!req)
        return false;
    struct Answer {
        bool done = false;
        bool ok = false;
    } a;
    request_setData(req, &a);
    request_setDoneHandler(req, [](request_t* r, dmbus_t*, peer_info_t*, void* data) {
        auto* a = static_cast<Answer*>(data);
        a->ok = true;
        for (reply_item_t* it = reply_firstItem(request_reply(r)); it; it = reply_nextItem(it)) {
            if (reply_item_type(it) == reply_type_error)
                a->ok = false;
            if (reply_item_type(it) == reply_type_function_return) {
                const variant_t* v = reply_item_returnValue(it);
                if (variant_type(v) == variant_type_bool && !variant_bool(v))
                    a->ok = false;
            }
        }
        a->done = true;
        return true;
    });
    if (dmbus_sendRequest(ctx, bus, req)) {
        while (!a.done) {
            connection_waitForEvents_r(&loop, 1000, nullptr, nullptr);
            connection_handleEvents_r(&loop, nullptr, nullptr);
        }
    }
    request_destroy(req);
    return a.ok;
}

// A line of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"); -1 when unknown.
inline long statusKiB(const std::string& pid, const char* key)
{
    std::ifstream in("/proc/" + pid + "/status");
    std::string word;
    while (in >> word) {
        if (word == key) {
            long kib = -1;
            in >> kib;
            return kib;
        }
        in.ignore(4096, '\n');
    }
    return -1;
}

} // namespace benchbus
