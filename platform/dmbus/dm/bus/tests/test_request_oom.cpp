// Requests built while memory runs out: a failed create reports
// no_memory and leaves nothing behind (the leak checker sees the rest).
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include <dmbus/dm/request.h>
#include <dmbus/utils/error.h>

namespace {
long fail_after = -1;  // allocations left before one fails; -1: never
}

void* operator new(std::size_t size)
{
    if (fail_after == 0)
        throw std::bad_alloc();
    if (fail_after > 0)
        --fail_after;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(RequestOom, EveryFailedAllocationIsReportedAndFreed)
{
    // Long enough that the strings live on the heap, and longer than the
    // room a request keeps for the next one's path.
    const std::string path(300, 'P'), pattern(300, 'x');
    using Make = request_t* (*)(const std::string&, const std::string&);
    const Make makers[] = {
        [](const std::string& a, const std::string&) { return request_create_getObject(a.c_str(), 0, 0); },
        [](const std::string& a, const std::string& b) { return request_create_findObjects(a.c_str(), b.c_str(), 0, 0); },
        [](const std::string& a, const std::string& b) { return request_create_executeFunction(a.c_str(), b.c_str(), 0); },
        [](const std::string& a, const std::string& b) { return request_create_addInstance(a.c_str(), 0, b.c_str(), 0); },
    };
    for (Make make : makers) {
        int failures = 0;
        for (long k = 0;; ++k) {
            dmbus_error = dmbus_error_none;
            fail_after = k;
            request_t* req = make(path, pattern);
            fail_after = -1;
            if (req) {
                request_destroy(req);
                break;
            }
            ASSERT_EQ(dmbus_error, dmbus_error_no_memory) << "allocation " << k;
            ++failures;
        }
        EXPECT_GE(failures, 2);  // the request and at least one string
    }
}

}  // namespace
