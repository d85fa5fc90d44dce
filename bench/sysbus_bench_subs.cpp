// Subscriptions: a user that holds as many as it may and calls a function
// that changes what they follow; a process that holds many and reads their
// notifications; the round trip of a set; how long until a host is served.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dmbus/dmbus.h>

#include "raw_bus.h"
#include "sysbus_bench.h"

namespace sysbus_bench {

namespace {

std::string subscriptionFrame(const std::string& path)
{
    return frameOfRequest(
        request_create_getObject(path.c_str(), 0, request_notify_value_changed | request_notify_only));
}

// A blocking connection to the router, or -1.
int openRouter()
{
    return sysbus_test::connectTo(std::getenv(DMBUS_ENV_SYSTEM));
}

// Reads messages from fd until `dones` done messages came; counts the
// requests answered with an error item. Other messages are dropped.
bool readDones(int fd, size_t dones, size_t* refused)
{
    std::string in;
    std::vector<uint32_t> failed;
    char chunk[65536];
    size_t seen = 0;
    while (seen < dones) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        in.append(chunk, size_t(n));
        size_t at = 0;
        for (;;) {
            dmbus_message_t* msg = nullptr;
            long used = dmbus_message_parse(in.data() + at, in.size() - at, &msg);
            if (used <= 0)
                break;
            at += size_t(used);
            if (dmbus_message_type(msg) == dmbus_msg_reply && dmbus_message_error(msg))
                failed.push_back(dmbus_message_id(msg));
            if (dmbus_message_type(msg) == dmbus_msg_done) {
                seen++;
                if (std::find(failed.begin(), failed.end(), dmbus_message_id(msg)) != failed.end())
                    (*refused)++;
            }
            dmbus_message_destroy(msg);
        }
        in.erase(0, at);
    }
    return true;
}

}  // namespace

int subAttack(const std::string& path, const std::string& function, int n, int conns, double seconds)
{
    std::string frame = subscriptionFrame(path);
    if (frame.empty())
        return 1;
    // The subscriptions, spread over the connections, their first answers
    // read; then nothing more is read on them.
    std::vector<int> fds;
    size_t refused = 0;
    int id = 1;
    for (int c = 0; c < conns; c++) {
        int fd = openRouter();
        if (fd < 0)
            return 1;
        int here = n / conns + (c < n % conns ? 1 : 0);
        std::string all;
        for (int i = 0; i < here; i++)
            all += sysbus_test::withId(frame, uint32_t(id++));
        if (!sysbus_test::sendAll(fd, all) || !readDones(fd, size_t(here), &refused))
            return 1;
        fds.push_back(fd);
    }
    std::printf("READY %d %zu\n", n, refused);
    std::fflush(stdout);
    // Calls of the function that changes what they follow, 32 at a time.
    BusClient client;
    if (!client.bus)
        return 1;
    struct Calls {
        uint64_t answered = 0;
        std::vector<request_t*> finished;
    } calls;
    auto onDone = [](request_t* req, dmbus_t*, peer_info_t*, void* data) {
        auto* c = static_cast<Calls*>(data);
        c->answered++;
        c->finished.push_back(req);
        return true;
    };
    uint64_t sent = 0;
    double end = now() + seconds;
    while (now() < end) {
        while (sent - calls.answered < 32) {
            request_t* req = request_create_executeFunction(path.c_str(), function.c_str(), 0);
            request_setData(req, &calls);
            request_setDoneHandler(req, onDone);
            if (!dmbus_sendRequest(client.ctx, client.bus, req)) {
                request_destroy(req);
                return 1;
            }
            sent++;
        }
        if (connection_waitForEvents_r(&client.loop, 10, nullptr, nullptr) >= 0)
            connection_handleEvents_r(&client.loop, nullptr, nullptr);
        for (request_t* r : calls.finished)
            request_destroy(r);
        calls.finished.clear();
    }
    std::printf("%llu %.0f\n", (unsigned long long) calls.answered, double(calls.answered) / seconds);
    for (int fd : fds)
        close(fd);
    return 0;
}

int holdSubs(const std::string& path, int n)
{
    std::string frame = subscriptionFrame(path);
    int fd = frame.empty() ? -1 : openRouter();
    if (fd < 0)
        return 1;
    // Sent and answered in slices, as a client that reads does.
    size_t refused = 0;
    constexpr int kSlice = 1000;
    for (int id = 1; id <= n;) {
        std::string all;
        int here = std::min(kSlice, n - id + 1);
        for (int i = 0; i < here; i++)
            all += sysbus_test::withId(frame, uint32_t(id++));
        if (!sysbus_test::sendAll(fd, all) || !readDones(fd, size_t(here), &refused))
            return 1;
    }
    std::printf("READY %d %zu\n", n, refused);
    std::fflush(stdout);
    // Reads what comes until the router or the host goes.
    char chunk[65536];
    while (read(fd, chunk, sizeof chunk) > 0) {
    }
    return 0;
}

int setLatency(const std::string& path, const std::string& param, int n)
{
    BusClient client;
    if (!client.bus)
        return 1;
    std::vector<double> us;
    for (int i = 0; i < n; i++) {
        request_t* req = request_create_setObject(path.c_str(), 0);
        variant_t v{};
        variant_setUInt32(&v, uint32_t(i % 7 + 1));
        request_addParameter(req, param.c_str(), &v);
        variant_cleanup(&v);
        double t0 = now();
        if (!client.call(req)) {
            request_destroy(req);
            return 1;
        }
        us.push_back((now() - t0) * 1e6);
        request_destroy(req);
    }
    std::sort(us.begin(), us.end());
    std::printf("%.1f %.1f\n", us[us.size() / 2], us[std::min(us.size() - 1, size_t(double(us.size()) * 0.99))]);
    return 0;
}

int servedAfter(const std::string& path, double seconds)
{
    // Counted from the start, on a monotonic clock: a get every millisecond
    // on a new connection until one is answered.
    double t0 = now();
    std::string frame = frameOfRequest(request_create_getObject(path.c_str(), 0, 0));
    while (now() - t0 < seconds) {
        int fd = openRouter();
        if (fd >= 0 && sysbus_test::sendAll(fd, sysbus_test::withId(frame, 1))) {
            pollfd p{fd, POLLIN, 0};
            std::string in;
            char chunk[4096];
            bool answered = false, ended = false;
            while (!answered && !ended && poll(&p, 1, 1000) > 0) {
                ssize_t got = read(fd, chunk, sizeof chunk);
                if (got <= 0) {
                    ended = true;
                    break;
                }
                in.append(chunk, size_t(got));
                for (;;) {
                    dmbus_message_t* msg = nullptr;
                    long used = dmbus_message_parse(in.data(), in.size(), &msg);
                    if (used <= 0)
                        break;
                    // The host's object, not the router's not-found; the
                    // request's done ends this try (a not-found is done at
                    // once: waiting on would count a second for nothing).
                    if (dmbus_message_type(msg) == dmbus_msg_reply && !dmbus_message_error(msg))
                        answered = true;
                    else if (dmbus_message_type(msg) == dmbus_msg_done)
                        ended = true;
                    dmbus_message_destroy(msg);
                    in.erase(0, size_t(used));
                }
            }
            close(fd);
            if (answered) {
                std::printf("%.1f\n", (now() - t0) * 1000);
                return 0;
            }
        } else if (fd >= 0) {
            close(fd);
        }
        usleep(1000);
    }
    std::printf("-\n");
    return 1;
}

}  // namespace sysbus_bench
