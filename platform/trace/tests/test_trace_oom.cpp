// The first trace calls of a process, with no memory to be had: nothing
// throws out of the library, the calls that cannot allocate still work.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include <tvrtrace/tvrtrace.h>

namespace {
bool fail_all = false;
}

void* operator new(std::size_t size)
{
    if (fail_all)
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(TraceOom, FirstCallsWithoutMemory)
{
    fail_all = true;
    tvrTraceSetLevel(300);
    uint32_t level = tvrTraceGetLevel();
    tvr_trace_zone_it* zone = tvrTraceAddZone(100, "oom");
    int rc = tvrTraceZ(500, "oom", "dropped");
    fail_all = false;
    EXPECT_EQ(level, 300u);
    EXPECT_EQ(zone, nullptr);
    EXPECT_EQ(rc, 0);  // above the threshold of a zone never added
    ASSERT_NE(tvrTraceAddZone(100, "oom"), nullptr);
}

}  // namespace
