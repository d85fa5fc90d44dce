// A host whose many subscriptions went (a router restart, users that
// left) gives the memory they held back to the system, not only to its
// heap: the process's resident size falls by most of what they took,
// although what was made after them (a subscriber that stays) keeps the
// heap's top where it was.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "bus_fixture.h"

using namespace bustest;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator gives pages back only when the host tells it,
// never on a clock of its own, so that this test sees the host's release.
extern "C" __attribute__((used)) const char* __asan_default_options()
{
    return "allocator_release_to_os_interval_ms=-1";
}
#endif

namespace {

size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

// Whether pages given back with madvise leave the process: an emulator
// may keep them (and their contents).
bool systemTakesPagesBack()
{
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return false;
    std::memset(p, 1, page);
    bool taken = madvise(p, page, MADV_DONTNEED) == 0 && static_cast<volatile char*>(p)[0] == 0;
    munmap(p, page);
    return taken;
}

// Subscriptions of one client to Device's value changes, 32 under way at
// a time (a peer's bound), each answered before the test goes on.
struct Subscriber {
    dmbus_t* ctx;
    peer_info_t* bus;
    std::vector<request_t*> reqs;
    std::vector<std::unique_ptr<Seen>> seen;

    bool subscribe(Loop& loop, size_t count)
    {
        while (reqs.size() < count) {
            size_t batch = std::min<size_t>(32, count - reqs.size());
            for (size_t i = 0; i < batch; i++) {
                reqs.push_back(request_create_getObject("Device", 0, request_notify_value_changed | request_notify_only));
                seen.push_back(std::make_unique<Seen>());
                seen.back()->attachDoneOnly(reqs.back());
                if (!dmbus_sendRequest(ctx, bus, reqs.back()))
                    return false;
            }
            if (!loop.until([&] { return seen.back()->dones == 1; }))
                return false;
        }
        return true;
    }
    // Closes them all; true once the host has ended each (a get sent after
    // the closes is answered after them).
    bool closeAll(Loop& loop)
    {
        for (request_t* r : reqs)
            request_destroy(r);
        reqs.clear();
        seen.clear();
        request_t* get = request_create_getObject("Device", 0, 0);
        Seen got;
        got.attachDoneOnly(get);
        bool ok = dmbus_sendRequest(ctx, bus, get) && loop.until([&] { return got.dones == 1; });
        request_destroy(get);
        return ok;
    }
};

}  // namespace

TEST(HostHeapRelease, ManySubscriptionsGoneGiveTheirMemoryBack)
{
    if (!systemTakesPagesBack())
        GTEST_SKIP() << "this system keeps pages given back with madvise (an emulator's)";
    Pair p;
    dmbus_t* other = dmbus_create("other", 0, nullptr);
    p.loop.add(other);
    peer_info_t* otherBus = connection_connectToIPC(dmbus_connection(other), p.path.c_str());
    ASSERT_NE(otherBus, nullptr);
    Subscriber many{p.client, p.toServer, {}, {}};
    Subscriber stays{other, otherBus, {}, {}};
    // Once, so that what the first subscription makes for good is made.
    ASSERT_TRUE(many.subscribe(p.loop, 32));
    ASSERT_TRUE(many.closeAll(p.loop));

    size_t idle = residentBytes();
    ASSERT_TRUE(many.subscribe(p.loop, 6000));
    // Made after them: the heap's top stays in use.
    ASSERT_TRUE(stays.subscribe(p.loop, 64));
    size_t full = residentBytes();
    ASSERT_GT(full, idle + (size_t(2) << 20)) << "the subscriptions took too little to measure";

    ASSERT_TRUE(many.closeAll(p.loop));
    size_t after = residentBytes();
    EXPECT_LT(after, full - (full - idle) / 2)
        << "resident " << (idle >> 10) << " KiB idle, " << (full >> 10) << " KiB with the subscriptions, "
        << (after >> 10) << " KiB after they went";

    // The one that stayed is still served.
    object_t* dev = object_getObject(datamodel_root(dmbus_datamodel(p.server)), "Device", 0, 0);
    Seen& last = *stays.seen.back();
    last.attachAll(stays.reqs.back());
    object_parameterSetCharValue(dev, "Name", "changed");
    object_commit(dev);
    EXPECT_TRUE(p.loop.until([&] { return last.notes.size() == 1; }));
    for (request_t* r : stays.reqs)
        request_destroy(r);
    dmbus_destroy(other);
}
