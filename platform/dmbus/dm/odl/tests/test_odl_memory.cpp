// A load's memory is bounded by its bytes: a definition within every load
// limit loads in a process whose address space may grow by eight times its
// size, whatever its lines are (blank, comments, short statements, long
// values); one past a limit is refused there with its reason, not for want
// of memory.
#include <dmbus/dm/datamodel.h>
#include <dmbus/dm/odl.h>

#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace {

constexpr size_t kMiB = size_t(1) << 20;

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

// Leaves this process `budget` more bytes of address space. A 32-bit one
// fills the rest of its space with reservations that hold no memory, which
// binds under an emulator too (qemu-user takes RLIMIT_AS and ignores it); a
// 64-bit one sets RLIMIT_AS. False when neither holds.
bool confine(size_t budget)
{
    if (sizeof(void*) == 4) {
        void* kept = mmap(nullptr, budget, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (kept == MAP_FAILED)
            return false;
        for (size_t size = size_t(1) << 30; size >= 4096; size /= 2) {
            while (mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) != MAP_FAILED) {
            }
        }
        return munmap(kept, budget) == 0;
    }
    const uint64_t now = addressSpace();
    rlimit r{static_cast<rlim_t>(now + budget), static_cast<rlim_t>(now + budget)};
    return now && setrlimit(RLIMIT_AS, &r) == 0;
}

// What a load in a confined child came to.
struct Loaded {
    bool ok = false;
    bool unbounded = false; // the bound did not hold: nothing was tried
    std::string error;      // the load's reason, or how the child ended
};

Loaded loadConfined(const std::string& path, size_t budget)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {false, false, "no pipe"};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // A verdict (+ loaded, - refused, ? no bound) and the reason.
        auto say = [&](char verdict, const char* why) {
            bool ok = write(fds[1], &verdict, 1) == 1;
            ok = ok && (!why || write(fds[1], why, std::strlen(why)) == static_cast<ssize_t>(std::strlen(why)));
            _exit(ok ? 0 : 1);
        };
        if (!confine(budget))
            say('?', "cannot bound the address space");
        if (mmap(nullptr, budget + 64 * kMiB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) !=
            MAP_FAILED)
            say('?', nullptr);
        datamodel_t* dm = datamodel_create();
        if (!dm)
            say('-', "no model");
        if (datamodel_loadDefinition(dm, path.c_str()))
            say('+', nullptr);
        const char* why = datamodel_definitionError(dm);
        say('-', why ? why : "no reason");
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return {false, false, "the child died of signal " + std::to_string(WTERMSIG(status))};
    if (got == "?")
        return {false, true, ""};
    if (got.empty() || got[0] == '?')
        return {false, false, got.empty() ? "the child said nothing" : got.substr(1)};
    return {got[0] == '+', false, got.substr(1)};
}

// A definition of about `bytes` written line by line: head, lines made by
// `line` until the size is reached, tail.
std::string write(const std::string& path, size_t bytes, const std::string& head,
                  const std::function<std::string(size_t)>& line, const std::string& tail)
{
    std::ofstream out(path, std::ios::binary);
    out << head;
    size_t size = head.size() + tail.size();
    for (size_t i = 0;; i++) {
        const std::string l = line(i);
        if (size + l.size() > bytes)
            break;
        out << l;
        size += l.size();
    }
    out << tail;
    return path;
}

class OdlMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and keeps freed memory aside: "
                        "the release and 32-bit ARM builds run this";
#endif
        char tmpl[] = "/tmp/odl-memory-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        for (const std::string& f : files)
            unlink(f.c_str());
        if (!dir.empty())
            rmdir(dir.c_str());
    }
    std::string file(const char* name)
    {
        files.push_back(dir + "/" + name);
        return files.back();
    }

    std::string dir;
    std::vector<std::string> files;
};

TEST_F(OdlMemory, ALoadWithinTheLimitsTakesAtMostEightTimesItsBytes)
{
    const size_t bytes = 24 * kMiB;
    std::string valueLine = "  set V = \"";
    valueLine.append(kMiB - 64, 'v');
    valueLine.append("\"\n");
    struct Shape {
        const char* what;
        std::string path;
    };
    const Shape shapes[] = {
        {"blank lines", write(file("blank.odl"), bytes, "", [](size_t) { return "\n"; }, "")},
        {"comments", write(file("comments.odl"), bytes, "", [](size_t) { return "#\n"; }, "")},
        {"short statements",
         write(file("sets.odl"), bytes, "object O\n  param uint32 V\n", [](size_t) { return "set V = 1\n"; },
               "end\n")},
        {"long values",
         write(file("values.odl"), bytes, "object O\n  param string V\n",
               [&](size_t) { return valueLine; }, "end\n")},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.what);
        const Loaded l = loadConfined(s.path, 8 * bytes);
        if (l.unbounded)
            GTEST_SKIP() << "this machine does not bound a process's address space";
        EXPECT_TRUE(l.ok) << l.error;
    }
}

TEST_F(OdlMemory, PastTheBytesLimitIsRefusedWithItsReasonNotForWantOfMemory)
{
    const std::string path =
        write(file("large.odl"), 32 * kMiB + 2, "object O\n  param uint32 V\n", [](size_t) { return "\n"; }, "end\n");
    const Loaded l = loadConfined(path, 64 * kMiB);
    if (l.unbounded)
        GTEST_SKIP() << "this machine does not bound a process's address space";
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.error, path + ":1:1: " + path + " takes the load past its limit of 33554432 bytes (32 MiB, fixed)");
}

} // namespace
