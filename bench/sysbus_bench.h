// Round trips and memory of the system-bus router, against a private
// dbus-daemon and a bare relay. One driver; every client is a process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <dmbus/dmbus.h>

struct DBusConnection;

namespace sysbus_test {
class RawBus;
}

namespace sysbus_bench {

// A client body: set up, then call ready(); run calls until the deadline
// that ready() returns (seconds of CLOCK_MONOTONIC); return the count.
using ClientBody = std::function<uint64_t(const std::function<double()>& ready)>;

// Runs n client processes at once; the sum of their calls per second.
double runClients(int n, const ClientBody& body, double seconds);
double now();

// VmRSS of a process in KiB (-1 when unknown).
long rssKiB(pid_t pid);

// A bus context connected to $DMBUS_SYSTEM (bus null when it could not),
// with its loop.
struct BusClient {
    BusClient();
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;
    // Sends req and runs the loop until it is done or cancelled.
    bool call(request_t* req);

    dmbus_t* ctx = nullptr;
    peer_info_t* bus = nullptr;
    llist_t loop;
};

// A registered private connection to a dbus-daemon (null, said on stderr,
// when there is none).
DBusConnection* openDbus(const std::string& address);
// The same, owning name (null when it could not).
DBusConnection* serveDbus(const std::string& address, const char* name);

// Clients.
// Gets of path, whose object has `params` parameters.
uint64_t busClient(const std::function<double()>& ready, const std::string& path = "Bench", size_t params = 5);
uint64_t dbusClient(const std::string& address, const std::function<double()>& ready);
uint64_t relayClient(const std::string& path, size_t reqSize, size_t replySize, const std::function<double()>& ready);

// Large values: the text of Large (its length expected) or the list that
// Large.List returns (its size expected).
enum class LargeKind { text, list };
uint64_t busLargeClient(LargeKind kind, size_t expect, const std::function<double()>& ready);
uint64_t dbusLargeClient(const std::string& address, LargeKind kind, size_t expect,
                         const std::function<double()>& ready);
int dbusLargeServer(const std::string& address, size_t bytes, unsigned n);

// A new connection every second that pipelines `count` whole-tree gets of
// path and never reads; prints how many the router closed, of how many.
int attack(const std::string& path, int count, double seconds);
// One client's gets of path, now and then: calls, unanswered, p50, p99,
// max (ms).
int latency(const std::string& path, uint32_t depth, double seconds);
// n connections each holding the first `sent` bytes of a frame of
// `announced` bytes, opened again when closed (READY n, then how many the
// router closed in `seconds`).
int frameFlood(int n, size_t announced, size_t sent, double seconds);
// Whole-tree gets of path one after the other (READY, then gets, closed,
// stalled).
int treeReader(const std::string& path, double seconds);
// K connections at once that each pipeline `count` whole-tree gets of
// path and never read; held for `seconds`, then how many were closed.
int attackK(const std::string& path, int k, int count, double seconds);
// Gets of path every intervalMs, each given up after timeoutMs: calls,
// timed out, p50, p99, max (ms).
int probe(const std::string& path, uint32_t depth, double seconds, int intervalMs, int timeoutMs);
// n subscriptions to value changes under path that never read.
int subscribers(const std::string& path, int n, double seconds);
// Sets of param at `rate` a second (0: as fast as answered); then `last`.
int sets(const std::string& path, const std::string& param, double rate, double seconds, const std::string& last);
// A subscriber that takes bytesPerSecond until it sees `final`: stayed,
// seen, bytes, notifications, merged ones.
int slowSubscriber(const std::string& path, double bytesPerSecond, double seconds, const std::string& final);
// One user's subscribers for the fan-out attack: `per` subscriptions to
// value changes of path on each of `conns` connections, read as they come
// (READY n refused once answered). Once finalFile holds the last value of
// param, reads for at most `wait` seconds until every subscription heard of
// it last: LAST ok total.
int fanSubscribers(const std::string& path, const std::string& param, int conns, int per,
                   const std::string& finalFile, double wait);
// A non-blocking connection to the bus at $DMBUS_SYSTEM, or -1.
int connectBus();
// Subscriptions made by raw connections: `per` of the request frame on
// each of `conns`, under ids 1 to total; read hands each answer that is
// no done and no error to take with its id, counting dones and refusals.
struct Subscribers {
    struct Conn {
        int fd = -1;
        std::string in;
    };
    std::vector<Conn> cs;
    size_t total = 0, dones = 0, refused = 0;
    Subscribers() = default;
    Subscribers(const Subscribers&) = delete;
    Subscribers& operator=(const Subscribers&) = delete;
    ~Subscribers();
    bool open(const std::string& frame, int conns, int per);
    void read(int ms, const std::function<void(uint32_t, dmbus_message_t*)>& take);
};
// The fan-out of a tree's shape (sysbus_bench_shape.cpp): subscribers of
// the whole template tmpl (value changes, additions, deletions), each
// following its instances from index `first` on and their Value (READY n
// refused once answered); once treeFile holds the tree root ends with (as
// printTree writes it), reads for at most `wait` seconds until every
// subscription has that tree: LAST ok total.
int shapeSubscribers(const std::string& tmpl, uint32_t first, int conns, int per, const std::string& treeFile,
                     double wait);
// Root's changes of the shape: `count` instances of tmpl from index first
// on, each added as soon as the last is answered, then sets of Value, Step
// and Name of each in turn, one request each, for the rest of `seconds`:
// adds, sets, failed.
int shapeChanges(const std::string& tmpl, uint32_t first, int count, double seconds);
// The instances of tmpl from index first on with their Value, as text.
int printTree(const std::string& tmpl, uint32_t first);
// A subscription to path, then sets of param for `seconds`, each timed
// until its own notification arrives: count, unheard, p50, p99, max (ms).
int setNotify(const std::string& path, const std::string& param, double seconds);
// The value of param of path, as text.
int printValue(const std::string& path, const std::string& param);
// The same against a dbus-daemon (calls of org.gw.Large.Text; org.gw.Bench.Get).
int dbusAttack(const std::string& address, int count, double seconds);
int dbusLatency(const std::string& address, double seconds);

// Subscriptions (sysbus_bench_subs.cpp). n subscriptions to value changes
// at path over `conns` connections that read only their first answers
// (READY n refused), then calls of path's function 32 at a time for
// `seconds`: calls, calls a second.
int subAttack(const std::string& path, const std::string& function, int n, int conns, double seconds);
// n subscriptions on one connection (READY n refused), whose notifications
// it reads until the connection ends.
int holdSubs(const std::string& path, int n);
// n sets of param, one after the other: median and p99 round trip (us).
int setLatency(const std::string& path, const std::string& param, int n);
// Milliseconds from the start until a get of path is answered by its host
// ("-" when not within `seconds`).
int servedAfter(const std::string& path, double seconds);
// The frame of req (destroyed), built by a throw-away context.
std::string frameOfRequest(request_t* req);

// The behalf part (sysbus_bench_behalf.cpp). `each` gets of path padded
// to `bytes` kept under way for `seconds` (READY once sent): closed (1 when
// the router closed it), gets answered.
int paddedGets(const std::string& path, int each, size_t bytes, double seconds);
// n distinct subscriptions of path padded to `bytes` each, sent once
// startFile exists ("-": at once; READY once all are answered), held for
// `seconds`: closed, subscriptions lost.
int paddedSubs(const std::string& path, int n, size_t bytes, double seconds, const std::string& startFile);

// Servers and the relay (they run until killed).
int dbusServer(const std::string& address);
int relayEcho(const std::string& path, size_t replySize);
int relay(const std::string& listenPath, const std::string& upstream);

// The bus frames of one round trip: request bytes, reply bytes (done included).
bool busSizes(size_t* req, size_t* reply);

// Bus clients that each ask once (a get of "/"), so that the router has
// accepted and seen each; kept in `held`.
bool connectAskingOnce(int clients, std::vector<std::unique_ptr<sysbus_test::RawBus>>& held);

// Idle load: clients that connect (bus: ask once; D-Bus: Hello), print
// READY and hold their connections until killed.
int idleBus(int clients);
int idleDbus(const std::string& address, int clients);

// Memory: the router's idle RSS and RSS per connected client; a served model.
// `floor`, `cfloor`: programs that only wait (C++ linked as the router, and
// plain C), shown beside the router (0: none).
int memRouter(pid_t router, int clients, pid_t floor, pid_t cfloor);
int memModel(const std::string& serverBin, unsigned instances);

}  // namespace sysbus_bench
