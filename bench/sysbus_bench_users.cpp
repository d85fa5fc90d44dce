// One user against the others: K connections that pipeline whole-tree gets
// and never read, the probes of another user meanwhile, subscribers that
// never read, a flood of sets, and a subscriber that reads slowly.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// Takes ownership of req and destroys it. The library is initialized and exited around a throwaway
// context whose connection iterator is the only entry in the list handed to captureFrame, so each
// call stands on its own. Callers treat an empty string as failure.
std::string frameOfRequest(request_t* req)
{
    connection_initLibrary();
    dmbus_t* ctx = dmbus_create("sysbus_bench", 0, nullptr);
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(dmbus_connection(ctx)));
    std::string frame = sysbus_test::captureFrame(ctx, &list, req, "/tmp");
    request_destroy(req);
    llist_cleanup(&list);
    dmbus_destroy(ctx);
    connection_exitLibrary();
    return frame;
}

namespace {

// A socket that cannot be created comes back as -1 without any connect. Any error from connect,
// including one the non-blocking socket reports at once, closes the socket and gives -1. The path
// is cut one byte short of sun_path, so the zeroed address keeps its terminator.
int connectNonBlocking()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, std::getenv(DMBUS_ENV_SYSTEM), sizeof(sa.sun_path) - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends what it can of bytes from *at on; false when the peer is gone.
bool sendSome(int fd, const std::string& bytes, size_t* at)
{
    // *at belongs to the caller and survives between calls, so a later call resumes where a full
    // socket buffer stopped this one.
    while (*at < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + *at, bytes.size() - *at, MSG_NOSIGNAL);
        if (n > 0) {
            *at += size_t(n);
            continue;
        }
        // A would-block error means only that the buffer is full: true, with *at short of the end.
        // A zero return or any other error means the peer is gone.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// Polls once with a zero timeout. Only hang-up or error flags count, so a socket that merely has
// data to read gives false.
bool hungUp(int fd)
{
    pollfd pf{fd, POLLRDHUP, 0};
    return poll(&pf, 1, 0) > 0 && (pf.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Index q*size is truncated and clamped to the last element. With 10 samples, at(0.5) is index 5
// and at(0.99) is index 9, the maximum. Prints the count, the timeouts, the median, the 99th
// percentile and the maximum.
int percentiles(std::vector<double>& ms, int timedOut)
{
    if (ms.empty()) {
        std::printf("0 %d - - -\n", timedOut);  // nothing answered within the run
        return 0;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
    std::printf("%zu %d %.2f %.2f %.2f\n", ms.size(), timedOut, at(0.5), at(0.99), ms.back());
    return 0;
}

}  // namespace

int attackK(const std::string& path, int k, int count, double seconds)
{
    std::string frame = frameOfRequest(request_create_getObject(path.c_str(), 0xFFFFFFFFu, 0));
    if (frame.empty())
        return 1;
    // One buffer holds count copies with ids 1..count, and every connection sends the same buffer.
    std::string all;
    for (int i = 1; i <= count; i++)
        all += sysbus_test::withId(frame, uint32_t(i));
    struct Conn {
        int fd;
        size_t sent;
        bool closed;
    };
    std::vector<Conn> conns;
    for (int i = 0; i < k; i++) {
        // A failed connection stops the opening without failing the run, and READY reports how
        // many were opened.
        int fd = connectNonBlocking();
        if (fd < 0)
            break;
        conns.push_back({fd, 0, false});
        // The first send's result is ignored; a peer that is already gone is caught by the loop
        // below.
        sendSome(fd, all, &conns.back().sent);
    }
    std::printf("READY %zu\n", conns.size());
    std::fflush(stdout);
    double end = now() + seconds;
    while (now() < end) {
        for (Conn& c : conns) {
            if (c.closed)
                continue;
            // Once sent reaches the end of the buffer, sendSome returns true at once, so a
            // connection that has sent everything stays idle. It is marked closed only when a send
            // fails or the router hangs up.
            if (!sendSome(c.fd, all, &c.sent) || hungUp(c.fd))
                c.closed = true;
        }
        usleep(20000);
    }
    int closed = 0;
    for (Conn& c : conns) {
        closed += c.closed;
        close(c.fd);
    }
    std::printf("%d %zu\n", closed, conns.size());
    return 0;
}

namespace {

// Written by the two handlers below and read by the wait loop in probe.
struct Probe {
    bool done = false;
    bool cancelled = false;
};

bool probeDone(request_t*, dmbus_t*, peer_info_t*, void* data)
{
    static_cast<Probe*>(data)->done = true;
    return true;
}

void probeCancel(request_t*, void* data)
{
    static_cast<Probe*>(data)->cancelled = true;
}

}  // namespace

int probe(const std::string& path, uint32_t depth, double seconds, int intervalMs, int timeoutMs)
{
    BusClient client;
    if (!client.bus)
        return 1;
    std::vector<double> ms;
    int timedOut = 0;
    double end = now() + seconds;
    while (now() < end) {
        request_t* req = request_create_getObject(path.c_str(), depth, 0);
        Probe p;
        request_setData(req, &p);
        request_setDoneHandler(req, probeDone);
        request_setCancelHandler(req, probeCancel);
        double t0 = now();
        if (!dmbus_sendRequest(client.ctx, client.bus, req)) {
            request_destroy(req);
            break;
        }
        // Waits in 10 ms event passes until the request is done, cancelled or timeoutMs has
        // passed. A cancelled probe is counted as timed out, the same as one that never finished.
        while (!p.done && !p.cancelled && now() - t0 < timeoutMs / 1000.0)
            if (connection_waitForEvents_r(&client.loop, 10, nullptr, nullptr) >= 0)
                connection_handleEvents_r(&client.loop, nullptr, nullptr);
        if (p.done)
            ms.push_back((now() - t0) * 1000);
        else
            timedOut++;
        // Unhooks the stack Probe before the request goes, since p leaves scope at the end of this
        // iteration.
        request_setData(req, nullptr);
        request_destroy(req);
        // The interval is added after each probe's own wait, so probes start at least intervalMs
        // apart, not exactly.
        usleep(useconds_t(intervalMs) * 1000);
    }
    return percentiles(ms, timedOut);
}

int subscribers(const std::string& path, int n, double seconds)
{
    std::string frame = frameOfRequest(
        request_create_getObject(path.c_str(), 0, request_notify_value_changed | request_notify_only));
    if (frame.empty())
        return 1;
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        int fd = connectNonBlocking();
        if (fd < 0)
            break;
        size_t at = 0;
        // A single subscription frame per connection, sent once; nothing is ever read afterwards.
        sendSome(fd, frame, &at);
        fds.push_back(fd);
    }
    std::printf("READY %zu\n", fds.size());
    std::fflush(stdout);
    double end = now() + seconds;
    while (now() < end)
        usleep(100000);
    int closed = 0;
    for (int fd : fds) {
        // Counts the connections the router has hung up on by the end of the run.
        closed += hungUp(fd);
        close(fd);
    }
    std::printf("%d %zu\n", closed, fds.size());
    return 0;
}

namespace {

struct Setter {
    uint64_t answered = 0;
    std::vector<request_t*> finished;  // destroyed after the pass
};

// Only records the request; pass destroys it after connection_handleEvents_r has returned.
bool setDone(request_t* req, dmbus_t*, peer_info_t*, void* data)
{
    auto* s = static_cast<Setter*>(data);
    s->answered++;
    s->finished.push_back(req);
    return true;
}

}  // namespace

int sets(const std::string& path, const std::string& param, double rate, double seconds, const std::string& last)
{
    BusClient client;
    if (!client.bus)
        return 1;
    // Up to 64 under way, paced to `rate` a second (0: as fast as they are
    // answered); then one that sets `last`.
    Setter st;
    uint64_t sent = 0;
    // sent counts only requests the client accepted. A rejected one is destroyed here and ends the
    // run.
    auto send = [&](const std::string& value) {
        request_t* req = request_create_setObject(path.c_str(), 0);
        variant_t v{};
        variant_setChar(&v, value.c_str());
        request_addParameter(req, param.c_str(), &v);
        variant_cleanup(&v);
        request_setData(req, &st);
        request_setDoneHandler(req, setDone);
        if (!dmbus_sendRequest(client.ctx, client.bus, req)) {
            request_destroy(req);
            return false;
        }
        sent++;
        return true;
    };
    auto pass = [&](int ms) {
        if (connection_waitForEvents_r(&client.loop, ms, nullptr, nullptr) >= 0)
            connection_handleEvents_r(&client.loop, nullptr, nullptr);
        for (request_t* r : st.finished)
            request_destroy(r);
        st.finished.clear();
    };
    double t0 = now(), end = t0 + seconds;
    while (now() < end) {
        // Two limits hold: at most 64 unanswered requests, and with a positive rate, sent below
        // elapsed seconds times rate. For example, rate 100 after 0.5 s allows up to 50 sent. A
        // rate of 0 leaves only the 64 limit.
        while (sent - st.answered < 64 && (rate <= 0 || double(sent) < (now() - t0) * rate))
            if (!send("v" + std::to_string(sent)))
                return 1;
        pass(1);
    }
    // Taken before the last set and the drain, so the printed rate covers only the timed loop.
    double elapsed = now() - t0;
    if (!last.empty() && !send(last))
        return 1;
    // Drains every outstanding answer with no time limit.
    while (st.answered < sent)
        pass(10);
    std::printf("%llu %.0f\n", (unsigned long long) sent, double(sent) / elapsed);
    return 0;
}

int slowSubscriber(const std::string& path, double bytesPerSecond, double seconds, const std::string& final)
{
    std::string frame = frameOfRequest(
        request_create_getObject(path.c_str(), 0, request_notify_value_changed | request_notify_only));
    int fd = frame.empty() ? -1 : connectNonBlocking();
    if (fd < 0)
        return 1;
    // A small receive buffer, so that what it has not taken waits at the router.
    int small = 16384;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    size_t at = 0;
    sendSome(fd, frame, &at);
    std::printf("READY\n");
    std::fflush(stdout);
    std::string in;
    uint64_t taken = 0, notes = 0, merged = 0;
    bool closed = false, seen = false;
    double t0 = now(), end = t0 + seconds;
    char chunk[65536];
    while (!closed && !seen && now() < end) {
        // Takes what its rate allows by now.
        double allowed = (now() - t0) * bytesPerSecond - double(taken);
        if (allowed >= 1) {
            ssize_t n = recv(fd, chunk, std::min(sizeof chunk, size_t(allowed)), MSG_DONTWAIT);
            // A zero return is the router closing the connection. Any error other than would-block
            // is treated the same way.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed = true;
                break;
            }
            if (n > 0) {
                taken += uint64_t(n);
                in.append(chunk, size_t(n));
            }
        }
        for (;;) {
            dmbus_message_t* msg = nullptr;
            long used = dmbus_message_parse(in.data(), in.size(), &msg);
            if (used <= 0)
                break;
            std::string_view f(in.data(), size_t(used));
            // Matches on the raw frame bytes. Any reply containing "newValue" counts as a
            // notification, "merged" marks a merged one, and final anywhere in such a frame ends
            // the loop.
            if (dmbus_message_type(msg) == dmbus_msg_reply && f.find("newValue") != std::string_view::npos) {
                notes++;
                merged += f.find("merged") != std::string_view::npos;
                seen = seen || f.find(final) != std::string_view::npos;
            }
            dmbus_message_destroy(msg);
            in.erase(0, size_t(used));
        }
        usleep(10000);
    }
    // A run that ends on time still counts as closed if the router hung up meanwhile.
    closed = closed || hungUp(fd);
    close(fd);
    // stayed (1: connected), final value seen, bytes taken, notifications, merged ones
    std::printf("%d %d %llu %llu %llu\n", closed ? 0 : 1, seen ? 1 : 0, (unsigned long long) taken,
                (unsigned long long) notes, (unsigned long long) merged);
    return 0;
}

}  // namespace sysbus_bench
