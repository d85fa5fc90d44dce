/* The client host's way to the system bus: the chain of routes at start,
 * with a word on stderr for a route the operator named that failed, and
 * the same chain again on a loop timer whenever the host has no system bus
 * (started before its router, or the router went). Modules hear of each
 * new connection through the framework's peer-opened event. */
#include "dmbus_client.h"

#include <dmbus_daemon/daemon.h>
#include <dmbus_daemon/daemon_bus.h>

#include <cmdline.h>
#include <dmbus/utils/error.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#define DMBUS_CLIENT_DEFAULT_URI "dmbus://ipc:{" DMBUS_DEFAULT_SYSTEM_PATH "}"

namespace {

/* As the plug-in host's framework does: the first try soon, later ones at
 * most a second apart, so a router that comes up serves the host within a
 * second or two. */
constexpr uint32_t kFirstDelayMs = 50;
constexpr uint32_t kMaxDelayMs = 1000;
/* How long a TCP route may take to be made: at start (before the loop
 * runs), and when the host tries again (the loop runs meanwhile; the
 * connect is looked at every kPendingCheckMs). */
constexpr int kStartConnectMs = 5000;
constexpr int kRetryConnectMs = 1000;
constexpr uint32_t kPendingCheckMs = 10;

struct Failure {
    std::string endpoint;
    const char* origin; /* what named it: "-u", an environment variable, or null for a default */
    std::string reason;
};

/* A route of a try on the loop. */
struct Route {
    std::string uri; /* empty: the IPC socket */
};

/* 0 once the peer's connect is made, else why it was not (ETIMEDOUT when
 * it took longer than waitMs). An IPC connect is made in the call. */
int connectError(peer_info_t* peer, int waitMs)
{
    int fd = peer_getFd(peer);
    if (fd < 0) {
        return peer_closeReason(peer) > 0 ? peer_closeReason(peer) : ECONNRESET;
    }
    pollfd pfd{fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&pfd, 1, waitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return ready == 0 ? ETIMEDOUT : errno;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return errno;
    }
    return err;
}

class Chain {
public:
    Chain(bool quiet, std::vector<Failure>* failures) : quiet_(quiet), failures_(failures) {}

    peer_info_t* uri(const char* uri, const char* origin)
    {
        if (!quiet_) {
            TRACE_INFO("Try to connect to %s", uri);
        }
        peer_info_t* peer = dmbus_client_connect(appconfig.dmbus, uri);
        if (peer) {
            /* A TCP connect goes on after the call: the route counts once it
             * is made, so that a port that refuses is a failed route. */
            if (int err = connectError(peer, kStartConnectMs)) {
                peer_destroy(peer);
                peer = nullptr;
                dmbus_error = static_cast<dmbus_error_t>(err);
            }
        }
        return result(peer, uri, origin);
    }

    peer_info_t* ipc(void)
    {
        const char* path = std::getenv(DMBUS_ENV_SYSTEM);
        const char* origin = DMBUS_ENV_SYSTEM;
        if (!path) {
            if (!quiet_) {
                TRACE_INFO("env DMBUS_SYSTEM not found, using default system bus");
            }
            path = DMBUS_DEFAULT_SYSTEM_PATH;
            origin = nullptr;
        }
        if (!quiet_) {
            TRACE_INFO("Try to connect to %s", path);
        }
        peer_info_t* peer = connection_connectToIPC(dmbus_connection(appconfig.dmbus), path);
        char why[160];
        if (peer && !daemon_trustPeer(appconfig.dmbus, peer, why, sizeof why)) {
            /* Not the router: whoever listens there gets nothing. */
            if (failures_) {
                failures_->push_back({path, origin, why});
            }
            return nullptr;
        }
        return result(peer, path, origin);
    }

    const std::string& used() const { return used_; }

private:
    peer_info_t* result(peer_info_t* peer, const char* endpoint, const char* origin)
    {
        if (peer) {
            used_ = endpoint;
        } else if (failures_ && *endpoint) {
            failures_->push_back({endpoint, origin, error_string(dmbus_error)});
        }
        return peer;
    }

    bool quiet_;
    std::vector<Failure>* failures_;
    std::string used_;
};

/* The routes in their order, at start: the record's uri follows the chain
 * as the daemon skeleton has it. */
peer_info_t* connectChain(std::vector<Failure>* failures, std::string* used)
{
    Chain chain(false, failures);
    peer_info_t* peer = nullptr;
    {
        if (appconfig.uri) {
            peer = chain.uri(appconfig.uri, *appconfig.uri ? "-u" : nullptr);
        }
        if (!peer) {
            appconfig.uri = std::getenv(DMBUS_ENV_SYS_BUS);
            if (appconfig.uri && *appconfig.uri) {
                peer = chain.uri(appconfig.uri, DMBUS_ENV_SYS_BUS);
            }
        }
        if (!peer) {
            peer = chain.ipc();
        }
        if (!peer) {
            appconfig.uri = DMBUS_CLIENT_DEFAULT_URI;
            peer = chain.uri(appconfig.uri, nullptr);
        }
    }
    if (used) {
        *used = chain.used();
    }
    return peer;
}

/* The host's link to the system bus once it started: the peer watched,
 * and, while it has none, the try of the routes on a loop timer with a TCP
 * connect under way (looked at on the timer, never waited for). Made at
 * start, gone before the context. */
class SystemBusLink {
public:
    explicit SystemBusLink(std::string requested) : requested_(std::move(requested)) {}
    SystemBusLink(const SystemBusLink&) = delete;
    SystemBusLink& operator=(const SystemBusLink&) = delete;
    ~SystemBusLink();

    void watch(peer_info_t* peer);
    void scheduleRetry() { armRetry(delay_); }

    /* The loop's close handlers carry no argument: they find the link here. */
    static SystemBusLink* current;

private:
    static bool onBusClosed(peer_info_t* peer);
    static bool onPendingClosed(peer_info_t* peer);
    static void onTimer(dmbus_timer_t*, void* self) { static_cast<SystemBusLink*>(self)->retry(); }

    void connectedAgain(peer_info_t* peer, const std::string& endpoint);
    void dropPending();
    void tryRoutes();
    void retry();
    void armRetry(uint32_t ms);

    std::string requested_; /* -u as given; the chain overwrites appconfig.uri */
    dmbus_timer_t* timer_ = nullptr;
    uint32_t delay_ = kFirstDelayMs;
    peer_info_t* watched_ = nullptr;
    std::chrono::steady_clock::time_point watchedSince_;
    /* A try: its routes, the next one, and a TCP connect under way. */
    std::vector<Route> routes_;
    size_t next_ = 0;
    bool trying_ = false;
    peer_info_t* pending_ = nullptr;
    std::string pendingEndpoint_;
    std::chrono::steady_clock::time_point pendingSince_;
};

SystemBusLink* SystemBusLink::current = nullptr;

SystemBusLink::~SystemBusLink()
{
    if (pending_) {
        dropPending();
    }
    if (watched_) {
        peer_removeCloseHandler(watched_, onBusClosed);
    }
    if (timer_) {
        dmbus_timer_destroy(timer_);
    }
}

bool SystemBusLink::onBusClosed(peer_info_t* peer)
{
    SystemBusLink* self = current;
    if (!self || peer != self->watched_) {
        return true;
    }
    self->watched_ = nullptr;
    appconfig.system_bus = nullptr;
    TRACE_WARNING("Lost the system bus: %s connects again", appconfig.name);
    /* A connection that worked for a while gets its first try soon; one that
     * fails as it is made (a refused TCP port) keeps the growing delay. */
    if (std::chrono::steady_clock::now() - self->watchedSince_ >= std::chrono::milliseconds(kMaxDelayMs)) {
        self->delay_ = kFirstDelayMs;
    }
    self->scheduleRetry();
    return true;
}

void SystemBusLink::watch(peer_info_t* peer)
{
    watched_ = peer;
    watchedSince_ = std::chrono::steady_clock::now();
    appconfig.system_bus = peer;
    peer_addCloseHandler(peer, onBusClosed);
}

void SystemBusLink::connectedAgain(peer_info_t* peer, const std::string& endpoint)
{
    TRACE_NOTICE("System bus back: %s is connected to %s", appconfig.name, endpoint.c_str());
    watch(peer);
}

/* The sl layer ended a connect under way (it failed): the next route. */
bool SystemBusLink::onPendingClosed(peer_info_t* peer)
{
    SystemBusLink* self = current;
    if (self && peer == self->pending_) {
        self->pending_ = nullptr;
        self->armRetry(0);
    }
    return true;
}

void SystemBusLink::dropPending()
{
    peer_removeCloseHandler(pending_, onPendingClosed);
    peer_destroy(pending_);
    pending_ = nullptr;
}

/* The routes from next_ on, until one is made or under way. */
void SystemBusLink::tryRoutes()
{
    while (next_ < routes_.size()) {
        const Route& route = routes_[next_++];
        if (route.uri.empty()) {
            Chain chain(true, nullptr);
            if (peer_info_t* peer = chain.ipc()) {
                trying_ = false;
                connectedAgain(peer, chain.used());
                return;
            }
            continue;
        }
        peer_info_t* peer = dmbus_client_connect(appconfig.dmbus, route.uri.c_str());
        if (!peer) {
            continue;
        }
        int err = connectError(peer, 0);
        if (err == 0) {
            trying_ = false;
            connectedAgain(peer, route.uri);
            return;
        }
        if (err != ETIMEDOUT) {
            peer_destroy(peer);
            continue;
        }
        pending_ = peer;
        pendingEndpoint_ = route.uri;
        pendingSince_ = std::chrono::steady_clock::now();
        peer_addCloseHandler(peer, onPendingClosed);
        armRetry(kPendingCheckMs);
        return;
    }
    trying_ = false;
    delay_ = std::min(delay_ * 2, kMaxDelayMs);
    scheduleRetry();
}

void SystemBusLink::retry()
{
    if (pending_) {
        int err = connectError(pending_, 0);
        if (err == 0) {
            peer_info_t* peer = pending_;
            peer_removeCloseHandler(peer, onPendingClosed);
            pending_ = nullptr;
            trying_ = false;
            connectedAgain(peer, pendingEndpoint_);
            return;
        }
        if (err == ETIMEDOUT &&
            std::chrono::steady_clock::now() - pendingSince_ < std::chrono::milliseconds(kRetryConnectMs)) {
            armRetry(kPendingCheckMs);
            return;
        }
        dropPending();
    } else if (!trying_) {
        /* A new try: the routes in their order. */
        routes_.clear();
        if (!requested_.empty()) {
            routes_.push_back({requested_});
        }
        const char* env = std::getenv(DMBUS_ENV_SYS_BUS);
        if (env && *env) {
            routes_.push_back({env});
        }
        routes_.push_back({});
        routes_.push_back({DMBUS_CLIENT_DEFAULT_URI});
        next_ = 0;
        trying_ = true;
    }
    tryRoutes();
}

void SystemBusLink::armRetry(uint32_t ms)
{
    if (!timer_) {
        timer_ = dmbus_timer_create();
        if (!timer_ || !dmbus_timer_setHandler(timer_, onTimer) || !dmbus_timer_setUserData(timer_, this)) {
            TRACE_ERROR("No timer to connect to the system bus again");
            return;
        }
    }
    dmbus_timer_start(timer_, ms);
}

/* Owns the link: made by dmbus_client_connect_system, gone with
 * dmbus_client_stopReconnecting. */
std::unique_ptr<SystemBusLink> busLink;

std::string named(const Failure& f)
{
    return f.origin ? f.endpoint + " (" + f.origin + ")" : f.endpoint;
}

} // namespace

void dmbus_client_connect_system(void)
{
    busLink = std::make_unique<SystemBusLink>(appconfig.uri ? appconfig.uri : "");
    SystemBusLink::current = busLink.get();
    std::vector<Failure> failures;
    std::string used;
    peer_info_t* peer = connectChain(&failures, &used);
    if (peer) {
        busLink->watch(peer);
        /* A route the operator named and that failed is said, with the one
         * used instead. */
        for (const Failure& f : failures) {
            if (f.origin) {
                cmdline_complain(appconfig.name, "cannot connect to the system bus at %s: %s; using %s instead",
                                 named(f).c_str(), f.reason.c_str(), used.c_str());
            }
        }
        return;
    }
    TRACE_ERROR("Failed to connect to system bus");
    std::string tried;
    for (const Failure& f : failures) {
        tried += (tried.empty() ? "" : ", ") + named(f) + ": " + f.reason;
    }
    daemon_failedBecause("no system bus (%s)", tried.c_str());
    cmdline_complain(appconfig.name, "no system bus (%s); it connects once one comes up", tried.c_str());
    busLink->scheduleRetry();
}

void dmbus_client_stopReconnecting(void)
{
    SystemBusLink::current = nullptr;
    busLink.reset();
}
