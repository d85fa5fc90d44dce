// sysbus_bench MODE ...
//   bus N SECONDS [PATH COUNT]     N clients: get of Bench (five parameters), or of PATH (COUNT
//                                  parameters), through the router
//   dbus N SECONDS ADDRESS         N clients: method call with five values through a dbus-daemon
//   relay N SECONDS PATH REQ REP   N clients: REQ bytes out, REP bytes back through the bare relay
//   bus-text|bus-list N SECONDS SIZE          N clients: get of Large.Text (SIZE bytes), or call of
//                                             Large.List (SIZE strings), through the router
//   dbus-text|dbus-list N SECONDS SIZE ADDRESS  the same as D-Bus method calls
//   dbus-large-server ADDRESS BYTES COUNT     serves those D-Bus methods
//   attack PATH COUNT SECONDS                 a new non-reader every second, COUNT whole-tree gets each
//   latency PATH DEPTH SECONDS                one client's gets: calls, unanswered, p50 p99 max ms
//   attack-k PATH K COUNT SECONDS             K non-readers at once, COUNT whole-tree gets each
//   probe PATH DEPTH SECONDS INTERVAL_MS TIMEOUT_MS   gets every INTERVAL: calls, timed out, p50 p99 max ms
//   subscribers PATH N SECONDS                N subscriptions to value changes that never read
//   sets PATH PARAM RATE SECONDS [LAST]       sets at RATE a second (0: as fast as answered), then LAST
//   slow-subscriber PATH BYTES_PER_S SECONDS FINAL   a subscriber reading that fast until it sees FINAL
//   sub-attack PATH FUNCTION N CONNS SECONDS  N subscriptions left unread, then FUNCTION 32 calls at a time
//   hold-subs PATH N                          N subscriptions whose notifications are read
//   fan-subscribers PATH PARAM CONNS PER FILE WAIT   CONNS x PER subscriptions read; the last PARAM
//                                             each heard of once FILE names it, and the
//                                             notifications heard in all
//   shape-subscribers TMPL FIRST CONNS PER FILE WAIT   CONNS x PER subscriptions of the whole
//                                             TMPL; the tree each ends with once FILE names it
//   shape-changes TMPL FIRST COUNT SECONDS    root adds COUNT instances, then sets three
//                                             parameters of each per request
//   tree TMPL FIRST                           TMPL's instances from FIRST on with their Value
//   set-notify PATH PARAM SECONDS             sets, each until its own notification: ms
//   value PATH PARAM                          the parameter's value
//   set-latency PATH PARAM N                  N sets one after the other: median and p99 us
//   served-after PATH SECONDS                 ms until a get of PATH is answered by its host
//   padded-gets PATH EACH BYTES SECONDS       EACH gets padded to BYTES kept under way: closed, answered
//   padded-subs PATH N BYTES SECONDS START    N subscriptions padded to BYTES once START exists:
//                                             closed, lost
//   dbus-attack ADDRESS COUNT SECONDS | dbus-latency ADDRESS SECONDS   the same through a dbus-daemon
//   dbus-server ADDRESS | relay-echo PATH REP | relay-server LISTEN UPSTREAM
//   idle-bus N | idle-dbus ADDRESS N   N idle clients held until killed
//   sizes                          the bus frames of one round trip
//   mem-router PID N [FLOOR_PID [C_FLOOR_PID]] | mem-model SERVER_BIN INSTANCES
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "sysbus_bench.h"

namespace sysbus_bench {

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long rssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kib = -1;
            in >> kib;
            return kib;
        }
        in.ignore(4096, '\n');
    }
    return -1;
}

double runClients(int n, const ClientBody& body, double seconds)
{
    int ready[2], go[2], result[2];
    if (pipe(ready) < 0 || pipe(go) < 0 || pipe(result) < 0)
        return -1;
    std::vector<pid_t> kids;
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            double t0 = 0;
            uint64_t count = body([&] {
                char c = 'r';
                if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
                    _exit(1);
                t0 = now();
                return t0 + seconds;
            });
            double rate = double(count) / (now() - t0);
            if (write(result[1], &rate, sizeof rate) != sizeof rate)
                _exit(1);
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (int i = 0; i < n; i++) {
        char c;
        if (read(ready[0], &c, 1) != 1)
            return -1;
    }
    std::string gos(size_t(n), 'g');
    if (write(go[1], gos.data(), gos.size()) != ssize_t(gos.size()))
        return -1;
    double total = 0;
    for (int i = 0; i < n; i++) {
        double rate = 0;
        if (read(result[0], &rate, sizeof rate) != sizeof rate)
            return -1;
        total += rate;
    }
    for (pid_t pid : kids)
        waitpid(pid, nullptr, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1], result[0], result[1]})
        close(fd);
    return total;
}

}  // namespace sysbus_bench

using namespace sysbus_bench;

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> a(argv + 1, argv + argc);
    auto need = [&](size_t k) {
        if (a.size() < k) {
            std::fprintf(stderr, "missing arguments\n");
            std::exit(2);
        }
    };
    need(1);
    const std::string& mode = a[0];
    if (mode == "bus" || mode == "dbus" || mode == "relay") {
        need(mode == "bus" ? 3 : mode == "dbus" ? 4 : 6);
        int n = std::atoi(a[1].c_str());
        double seconds = std::atof(a[2].c_str());
        ClientBody body;
        if (mode == "bus" && a.size() >= 5)
            body = [&](const std::function<double()>& ready) {
                return busClient(ready, a[3], std::strtoul(a[4].c_str(), nullptr, 10));
            };
        else if (mode == "bus")
            body = [](const std::function<double()>& ready) { return busClient(ready); };
        else if (mode == "dbus")
            body = [&](const std::function<double()>& ready) { return dbusClient(a[3], ready); };
        else
            body = [&](const std::function<double()>& ready) {
                return relayClient(a[3], std::strtoul(a[4].c_str(), nullptr, 10),
                                   std::strtoul(a[5].c_str(), nullptr, 10), ready);
            };
        double rate = runClients(n, body, seconds);
        std::printf("%.0f\n", rate);
        return rate > 0 ? 0 : 1;
    }
    if (mode == "bus-text" || mode == "bus-list" || mode == "dbus-text" || mode == "dbus-list") {
        bool dbus = mode[0] == 'd';
        need(dbus ? 5 : 4);
        int n = std::atoi(a[1].c_str());
        double seconds = std::atof(a[2].c_str());
        size_t size = std::strtoul(a[3].c_str(), nullptr, 10);
        LargeKind kind = mode.ends_with("text") ? LargeKind::text : LargeKind::list;
        ClientBody body = [&](const std::function<double()>& ready) {
            return dbus ? dbusLargeClient(a[4], kind, size, ready) : busLargeClient(kind, size, ready);
        };
        double rate = runClients(n, body, seconds);
        std::printf("%.1f\n", rate);
        return rate > 0 ? 0 : 1;
    }
    if (mode == "attack") {
        need(4);
        return attack(a[1], std::atoi(a[2].c_str()), std::atof(a[3].c_str()));
    }
    if (mode == "dbus-attack") {
        need(4);
        return dbusAttack(a[1], std::atoi(a[2].c_str()), std::atof(a[3].c_str()));
    }
    if (mode == "dbus-latency") {
        need(3);
        return dbusLatency(a[1], std::atof(a[2].c_str()));
    }
    if (mode == "latency") {
        need(4);
        return latency(a[1], uint32_t(std::strtoul(a[2].c_str(), nullptr, 0)), std::atof(a[3].c_str()));
    }
    if (mode == "frame-flood") {
        need(5);
        return frameFlood(std::atoi(a[1].c_str()), std::strtoul(a[2].c_str(), nullptr, 10),
                          std::strtoul(a[3].c_str(), nullptr, 10), std::atof(a[4].c_str()));
    }
    if (mode == "tree-reader") {
        need(3);
        return treeReader(a[1], std::atof(a[2].c_str()));
    }
    if (mode == "attack-k") {
        need(5);
        return attackK(a[1], std::atoi(a[2].c_str()), std::atoi(a[3].c_str()), std::atof(a[4].c_str()));
    }
    if (mode == "probe") {
        need(6);
        return probe(a[1], uint32_t(std::strtoul(a[2].c_str(), nullptr, 0)), std::atof(a[3].c_str()),
                     std::atoi(a[4].c_str()), std::atoi(a[5].c_str()));
    }
    if (mode == "subscribers") {
        need(4);
        return subscribers(a[1], std::atoi(a[2].c_str()), std::atof(a[3].c_str()));
    }
    if (mode == "sets") {
        need(5);
        return sets(a[1], a[2], std::atof(a[3].c_str()), std::atof(a[4].c_str()), a.size() > 5 ? a[5] : "");
    }
    if (mode == "slow-subscriber") {
        need(5);
        return slowSubscriber(a[1], std::atof(a[2].c_str()), std::atof(a[3].c_str()), a[4]);
    }
    if (mode == "sub-attack") {
        need(6);
        return subAttack(a[1], a[2], std::atoi(a[3].c_str()), std::atoi(a[4].c_str()), std::atof(a[5].c_str()));
    }
    if (mode == "fan-subscribers") {
        need(7);
        return fanSubscribers(a[1], a[2], std::atoi(a[3].c_str()), std::atoi(a[4].c_str()), a[5],
                              std::atof(a[6].c_str()));
    }
    if (mode == "shape-subscribers") {
        need(7);
        return shapeSubscribers(a[1], uint32_t(std::strtoul(a[2].c_str(), nullptr, 10)), std::atoi(a[3].c_str()),
                                std::atoi(a[4].c_str()), a[5], std::atof(a[6].c_str()));
    }
    if (mode == "shape-changes") {
        need(5);
        return shapeChanges(a[1], uint32_t(std::strtoul(a[2].c_str(), nullptr, 10)), std::atoi(a[3].c_str()),
                            std::atof(a[4].c_str()));
    }
    if (mode == "tree") {
        need(3);
        return printTree(a[1], uint32_t(std::strtoul(a[2].c_str(), nullptr, 10)));
    }
    if (mode == "set-notify") {
        need(4);
        return setNotify(a[1], a[2], std::atof(a[3].c_str()));
    }
    if (mode == "value") {
        need(3);
        return printValue(a[1], a[2]);
    }
    if (mode == "hold-subs") {
        need(3);
        return holdSubs(a[1], std::atoi(a[2].c_str()));
    }
    if (mode == "set-latency") {
        need(4);
        return setLatency(a[1], a[2], std::atoi(a[3].c_str()));
    }
    if (mode == "padded-gets") {
        need(5);
        return paddedGets(a[1], std::atoi(a[2].c_str()), std::strtoul(a[3].c_str(), nullptr, 10),
                          std::atof(a[4].c_str()));
    }
    if (mode == "padded-subs") {
        need(6);
        return paddedSubs(a[1], std::atoi(a[2].c_str()), std::strtoul(a[3].c_str(), nullptr, 10),
                          std::atof(a[4].c_str()), a[5]);
    }
    if (mode == "served-after") {
        need(3);
        return servedAfter(a[1], std::atof(a[2].c_str()));
    }
    if (mode == "dbus-large-server") {
        need(4);
        return dbusLargeServer(a[1], std::strtoul(a[2].c_str(), nullptr, 10),
                               unsigned(std::strtoul(a[3].c_str(), nullptr, 10)));
    }
    if (mode == "dbus-server") {
        need(2);
        return dbusServer(a[1]);
    }
    if (mode == "relay-echo") {
        need(3);
        return relayEcho(a[1], std::strtoul(a[2].c_str(), nullptr, 10));
    }
    if (mode == "relay-server") {
        need(3);
        return relay(a[1], a[2]);
    }
    if (mode == "idle-bus") {
        need(2);
        return idleBus(std::atoi(a[1].c_str()));
    }
    if (mode == "idle-dbus") {
        need(3);
        return idleDbus(a[1], std::atoi(a[2].c_str()));
    }
    if (mode == "sizes") {
        size_t req = 0, reply = 0;
        if (!busSizes(&req, &reply))
            return 1;
        std::printf("%zu %zu\n", req, reply);
        return 0;
    }
    if (mode == "mem-router") {
        need(3);
        pid_t floor = a.size() > 3 ? pid_t(std::atoi(a[3].c_str())) : 0;
        pid_t cfloor = a.size() > 4 ? pid_t(std::atoi(a[4].c_str())) : 0;
        return memRouter(pid_t(std::atoi(a[1].c_str())), std::atoi(a[2].c_str()), floor, cfloor);
    }
    if (mode == "mem-model") {
        need(3);
        return memModel(a[1], unsigned(std::strtoul(a[2].c_str(), nullptr, 10)));
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
