// A client that asks without end and never reads its answers: the router
// holds it back and closes it, the host keeps its link, and everybody else
// is answered and hears every change meanwhile.
#include <signal.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "raw_bus.h"
#include "sysbus_fixture.h"

using namespace sysbus_test;

namespace {

constexpr uid_t kNobody = 65534;

// The same frame under ids 1, 2, ... (the id is bytes 8 to 11 of the header).
std::string pipelined(const std::string& frame, int count)
{
    std::string all;
    all.reserve(frame.size() * size_t(count));
    for (int i = 1; i <= count; i++) {
        std::string f = frame;
        uint32_t id = 0x80000000u | uint32_t(i);
        for (int k = 0; k < 4; k++)
            f[8 + k] = char(id >> (24 - 8 * k));
        all += f;
    }
    return all;
}

// A child under another uid that connects, writes `bytes` and then only
// waits, never reading.
pid_t nonReader(const std::string& sock, const std::string& bytes)
{
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (::setgroups(0, nullptr) < 0 || ::setgid(kNobody) < 0 || ::setuid(kNobody) < 0)
        ::_exit(126);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock.c_str(), sizeof(sa.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
        ::_exit(1);
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // closed by the router before it took them all
        at += size_t(n);
    }
    for (;;)
        ::pause();
}

// Kills and reaps the child however the test ends, a failed ASSERT included.
struct Reaped {
    pid_t pid;
    ~Reaped()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

class RouterPressure : public SysbusTest {
protected:
    // Short enough that the stuck client goes within the test.
    RouterPressure() { routerArgs_ = {"--stall-timeout", "1500"}; }

    bool waitLog(const std::string& text, int timeoutMs = 20000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (fileText(dir_ + "/router.log").find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            pump(20);
        }
        return true;
    }

    // A get of the whole Big tree, answered in full.
    bool bigAnswered()
    {
        request_t* req = request_create_getObject("Big", 0xFFFFFFFF, 0);
        Result res = call(req, 20000);
        request_destroy(req);
        return res.done && res.errors.empty() && res.objects.size() > 1000;
    }

    void setP1(const std::string& value)
    {
        request_t* set = request_create_setObject("Big", 0);
        variant_t v{};
        variant_initialize(&v, variant_type_unknown);
        variant_setChar(&v, value.c_str());
        request_addParameter(set, "P1", &v);
        variant_cleanup(&v);
        Result r = call(set, 20000);
        request_destroy(set);
        EXPECT_TRUE(r.done && r.errors.empty()) << value;
    }
};

TEST_F(RouterPressure, ANonReaderIsHeldBackAndClosedWhileTheHostAndOthersGoOn)
{
    // About 100 KB per answer of the whole tree.
    Proc& host = startServer("big", {"Big"}, {}, {"--instances", "1000", "--quiet", "--verbose", "200"});
    ASSERT_TRUE(bigAnswered());

    Result events;
    request_t* sub = request_create_getObject("Big", 0, request_notify_value_changed | request_notify_only);
    ASSERT_TRUE(start(sub, &events));
    ASSERT_TRUE(pumpUntil(events.done));

    request_t* get = request_create_getObject("Big", 0xFFFFFFFF, 0);
    std::string frame = captureFrame(ctx_, &loop_, get, dir_);
    request_destroy(get);
    ASSERT_FALSE(frame.empty());
    Reaped child{nonReader(sock_, pipelined(frame, 3000))};
    pid_t attacker = child.pid;
    ASSERT_GT(attacker, 0);
    std::string who = "pid " + std::to_string(attacker) + " uid " + std::to_string(kNobody);

    // Its answers pile up at the router, which stops taking its requests.
    ASSERT_TRUE(waitLog("Client " + who + ": ")) << "the non-reader was never held back";
    for (int i = 1; i <= 5; i++) {
        EXPECT_TRUE(bigAnswered()) << i;
        setP1("value " + std::to_string(i));
    }
    // Then it is closed, named by pid and uid.
    ASSERT_TRUE(waitLog("Client " + who + " does not read its answers"));
    EXPECT_TRUE(bigAnswered());
    setP1("after");

    // The subscriber heard every change, the last one included: its
    // subscription through the host's link never broke.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (events.notifications.size() < 6 && std::chrono::steady_clock::now() < deadline)
        pump(20);
    EXPECT_EQ(events.notifications, std::vector<uint32_t>(6, 1));
    EXPECT_FALSE(events.cancelled);
    request_destroy(sub);

    for (const std::string& line : linesOf(host))
        EXPECT_EQ(line.find("does not read its output"), std::string::npos) << line;
    EXPECT_EQ(fileText(dir_ + "/router.log").find("Object Big unregistered"), std::string::npos);
}
