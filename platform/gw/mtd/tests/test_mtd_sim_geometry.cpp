// The simulator refuses a geometry it cannot hold with -1 and a reason,
// never with an exception through its C calls, on 32-bit as on 64-bit.
#include "gw_mtd_sim.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <mtd/mtd-user.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// A refused allocation is a null pointer (a std::bad_alloc), as without
// the sanitizer, rather than its report and an abort.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

constexpr uint32_t kBlock = 128 * 1024;

// The most bytes one array of this process can hold (a variable: on 64-bit
// every size a geometry names is below it).
uint64_t mostAddressable = PTRDIFF_MAX;

gw_mtd_sim_geometry nand(uint32_t size, uint32_t erasesize = kBlock, uint32_t writesize = 2048)
{
    return gw_mtd_sim_geometry{MTD_NANDFLASH, size, erasesize, writesize, 64, 0};
}

// The process's address space now, in bytes.
uint64_t addressSpace()
{
    std::ifstream in("/proc/self/status");
    std::string key;
    uint64_t kib = 0;
    while (in >> key) {
        if (key == "VmSize:" && in >> kib)
            return kib * 1024;
    }
    return 0;
}

// gw_mtd_sim_add in a child whose address space may grow by 256 MiB at
// most: its result and errno, or the signal that ended the child. Where
// the bound does not hold (an emulator that ignores RLIMIT_AS), a size the
// process can address is not tried: `unbounded` says so.
struct Outcome {
    int result = 0;
    int error = 0;
    int signal = 0;
    bool unbounded = false;
};

Outcome addBounded(const char* path, const gw_mtd_sim_geometry& g)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {0, 0, -1};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        uint64_t now = addressSpace();
        rlimit r{static_cast<rlim_t>(now + (256u << 20)), static_cast<rlim_t>(now + (256u << 20))};
        if (now == 0 || setrlimit(RLIMIT_AS, &r) != 0)
            _exit(3);
        void* probe = mmap(nullptr, 512u << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        int out[2] = {-2, 0};
        if (probe == MAP_FAILED || g.size > mostAddressable) {
            out[0] = gw_mtd_sim_add(path, &g);
            out[1] = errno;
        }
        ssize_t n = write(fds[1], out, sizeof out);
        _exit(n == sizeof out ? 0 : 4);
    }
    close(fds[1]);
    int out[2] = {0, 0};
    ssize_t n = read(fds[0], out, sizeof out);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return {0, 0, WTERMSIG(status)};
    if (n != sizeof out || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {0, 0, -1};
    if (out[0] == -2)
        return {0, 0, 0, true};
    return {out[0], out[1], 0};
}

class MtdSimGeometry : public ::testing::Test {
protected:
    void SetUp() override { gw_mtd_sim_reset(); }
    void TearDown() override { gw_mtd_sim_reset(); }
};

TEST_F(MtdSimGeometry, BadGeometriesAreRefusedWithEinval)
{
    struct Case {
        const char* what;
        gw_mtd_sim_geometry g;
    };
    const Case cases[] = {
        {"no size", nand(0)},
        {"no erase size", nand(4 * kBlock, 0)},
        {"no write size", nand(4 * kBlock, kBlock, 0)},
        {"size not whole blocks", nand(4 * kBlock + 2048)},
        {"block not whole pages", nand(4 * kBlock, kBlock, 3000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(gw_mtd_sim_add("/dev/mtd_bad", &c.g), -1);
        EXPECT_EQ(errno, EINVAL);
        gw_mtd_sim_geometry back{};
        EXPECT_EQ(gw_mtd_sim_get_geometry("/dev/mtd_bad", &back), -1);
    }
    errno = 0;
    EXPECT_EQ(gw_mtd_sim_add("/dev/mtd_bad", nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    gw_mtd_sim_geometry g = nand(4 * kBlock);
    EXPECT_EQ(gw_mtd_sim_add(nullptr, &g), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(gw_mtd_sim_add("/dev/mtd_ok", &g), 0);
    errno = 0;
    EXPECT_EQ(gw_mtd_sim_add("/dev/mtd_ok", &g), -1);
    EXPECT_EQ(errno, EEXIST);
}

// Sizes up to the largest whole number of blocks a geometry names: past
// what a 32-bit process can address they are refused there at once
// (EFBIG); a 64-bit one tries, and within its bound of memory is refused
// for want of it (ENOMEM). Either way the caller gets -1, never an abort.
TEST_F(MtdSimGeometry, LargeDevicesAreRefusedWithAReasonOnEveryArchitecture)
{
    const uint32_t sizes[] = {0x7ffe0000u, 0x80000000u, 0x90000000u, 0xfffe0000u};
    for (uint32_t size : sizes) {
        char what[32];
        std::snprintf(what, sizeof what, "%#x bytes", size);
        SCOPED_TRACE(what);
        const bool addressable = size <= mostAddressable;
        const Outcome o = addBounded("/dev/mtd_large", nand(size));
        if (o.unbounded) {
            std::printf("%s not tried: this machine (an emulator?) does not bound the address space\n", what);
            continue;
        }
        EXPECT_EQ(o.signal, 0) << "the child died of signal " << o.signal;
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.error, addressable ? ENOMEM : EFBIG);
    }
    // And a device that fits goes in beside what was refused.
    gw_mtd_sim_geometry g = nand(16 * kBlock);
    ASSERT_EQ(gw_mtd_sim_add("/dev/mtd_large", &g), 0);
    size_t size = 0;
    ASSERT_NE(gw_mtd_sim_data("/dev/mtd_large", &size), nullptr);
    EXPECT_EQ(size, 16u * kBlock);
}

} // namespace
