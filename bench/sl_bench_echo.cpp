// Echo over local stream socket pairs, N connections with one 64-byte
// message in flight each, with or without a crowd of idle watched
// descriptors: our loop against the same echo on libevent.
#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>

#include <benchmark/benchmark.h>
#include <event2/event.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t msg_size = 64;
char message[msg_size];

// --- our loop ---------------------------------------------------------

struct client_state {
    size_t have = 0;
};
long long received = 0;

// Stdio streams, as the HTTP code reads and writes peers.
bool server_read_stream(peer_info_t* p)
{
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf, peer_inStream(p));
    if (n)
        fwrite(buf, 1, n, peer_outStream(p, false));
    return true;
}

bool client_read_stream(peer_info_t* p)
{
    auto* st = static_cast<client_state*>(peer_getUserData(p));
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf, peer_inStream(p));
    st->have += n;
    while (st->have >= msg_size) {
        st->have -= msg_size;
        ++received;
        fwrite(message, 1, msg_size, peer_outStream(p, false));
    }
    return true;
}

// The byte interface, as the bus protocol reads and writes peers.
bool server_read_bytes(peer_info_t* p)
{
    size_t n;
    const void* data = peer_inputData(p, &n);
    peer_write(p, data, n);
    peer_consumeInput(p, n);
    return true;
}

bool client_read_bytes(peer_info_t* p)
{
    auto* st = static_cast<client_state*>(peer_getUserData(p));
    size_t n;
    peer_inputData(p, &n);
    peer_consumeInput(p, n);
    st->have += n;
    while (st->have >= msg_size) {
        st->have -= msg_size;
        ++received;
        peer_write(p, message, msg_size);
    }
    return true;
}

bool streams = false;

bool idle_read(peer_info_t*) { return true; }

// Far ends of the idle peers, held open and silent.
std::vector<int> idle_fars;

void raise_fd_limit()
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
}

void close_idle()
{
    for (int fd : idle_fars)
        close(fd);
    idle_fars.clear();
}

int accepted = 0;

bool server_accept(peer_info_t* p)
{
    ++accepted;
    return peer_setEventHandler(p, peer_event_read, 1, streams ? server_read_stream : server_read_bytes);
}

void sl_echo(benchmark::State& state, bool use_streams)
{
    int n = static_cast<int>(state.range(0));
    int idle = static_cast<int>(state.range(1));
    streams = use_streams;
    raise_fd_limit();
    connection_initLibrary();
    connection_info_t* con = connection_create();
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(con));
    std::string path = "/tmp/sl-bench-echo-" + std::to_string(getpid());
    // Idle client peers with read handlers, their far ends silent.
    std::string idle_path = path + "-idle";
    int il = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", idle_path.c_str());
    unlink(idle_path.c_str());
    if (bind(il, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(il, 64) != 0) {
        state.SkipWithError("idle listener");
        return;
    }
    for (int i = 0; i < idle; ++i) {
        peer_info_t* p = connection_connectToIPC(con, idle_path.c_str());
        int far = accept(il, nullptr, nullptr);
        if (!p || far < 0) {
            state.SkipWithError("idle peer");
            return;
        }
        idle_fars.push_back(far);
        peer_setEventHandler(p, peer_event_read, 1, idle_read);
    }
    close(il);
    unlink(idle_path.c_str());
    peer_info_t* l = connection_listenOnIPC(con, path.c_str());
    peer_setEventHandler(l, peer_event_accepted, 1, server_accept);
    std::vector<client_state> states(n);
    for (int i = 0; i < n; ++i) {
        peer_info_t* c = connection_connectToIPC(con, path.c_str());
        peer_setUserData(c, &states[i]);
        peer_setEventHandler(c, peer_event_read, 1, streams ? client_read_stream : client_read_bytes);
        fwrite(message, 1, msg_size, peer_outStream(c, false));
    }
    fd_set rd, wr;
    // Only the socket pairs take part in the echo, as on the libevent side.
    accepted = 0;
    while (accepted < n) {
        connection_waitForEvents_r(&list, 0, &rd, &wr);
        connection_handleEvents_r(&list, &rd, &wr);
    }
    peer_destroy(l);
    received = 0;
    for (auto _ : state) {
        long long target = received + n;
        while (received < target) {
            connection_waitForEvents_r(&list, 0, &rd, &wr);
            connection_handleEvents_r(&list, &rd, &wr);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
    llist_cleanup(&list);
    connection_destroy(con);
    connection_exitLibrary();
    close_idle();
}

void BM_SlEcho(benchmark::State& state) { sl_echo(state, false); }
void BM_SlEchoStreams(benchmark::State& state) { sl_echo(state, true); }

// --- libevent -----------------------------------------------------------

struct ev_client {
    int fd;
    size_t have = 0;
};

void ev_server_cb(evutil_socket_t fd, short, void*)
{
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0 && write(fd, buf, static_cast<size_t>(n)) < 0)
        perror("write");
}

void ev_client_cb(evutil_socket_t fd, short, void* arg)
{
    auto* c = static_cast<ev_client*>(arg);
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
        return;
    c->have += static_cast<size_t>(n);
    while (c->have >= msg_size) {
        c->have -= msg_size;
        ++received;
        if (write(fd, message, msg_size) < 0)
            perror("write");
    }
}

void BM_LibeventEcho(benchmark::State& state)
{
    int n = static_cast<int>(state.range(0));
    int idle = static_cast<int>(state.range(1));
    raise_fd_limit();
    event_base* base = event_base_new();
    std::vector<event*> idle_events;
    for (int i = 0; i < idle; ++i) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv);
        idle_fars.push_back(sv[0]);
        idle_fars.push_back(sv[1]);
        idle_events.push_back(event_new(base, sv[0], EV_READ | EV_PERSIST, ev_server_cb, nullptr));
        event_add(idle_events.back(), nullptr);
    }
    std::vector<ev_client> clients(n);
    std::vector<event*> events;
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv);
        fds.push_back(sv[0]);
        fds.push_back(sv[1]);
        clients[i].fd = sv[1];
        events.push_back(event_new(base, sv[0], EV_READ | EV_PERSIST, ev_server_cb, nullptr));
        events.push_back(event_new(base, sv[1], EV_READ | EV_PERSIST, ev_client_cb, &clients[i]));
        event_add(events[events.size() - 2], nullptr);
        event_add(events.back(), nullptr);
        if (write(sv[1], message, msg_size) < 0)
            perror("write");
    }
    received = 0;
    for (auto _ : state) {
        long long target = received + n;
        while (received < target)
            event_base_loop(base, EVLOOP_ONCE);
    }
    state.SetItemsProcessed(state.iterations() * n);
    for (event* e : events)
        event_free(e);
    for (event* e : idle_events)
        event_free(e);
    for (int fd : fds)
        close(fd);
    close_idle();
    event_base_free(base);
}

} // namespace

// Connections, idle peers. Rates are per CPU second of the process (one
// thread that never waits while a message is in flight), which holds still
// on a busy machine better than wall time. SL_ECHO_ITERATIONS runs each case
// once with that many iterations, without the calibration runs before it,
// for tools that count over the whole process.
static void echo_args(benchmark::internal::Benchmark* b)
{
    b->ArgsProduct({{1, 64}, {0, 1000}});
    if (const char* n = std::getenv("SL_ECHO_ITERATIONS"))
        b->Iterations(std::atoll(n));
}
BENCHMARK(BM_SlEcho)->Apply(echo_args);
BENCHMARK(BM_SlEchoStreams)->Apply(echo_args);
BENCHMARK(BM_LibeventEcho)->Apply(echo_args);
BENCHMARK_MAIN();
