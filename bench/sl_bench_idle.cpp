// Memory of idle peers: RSS of this process before any connection, and
// after 1000 client peers (connected to a child that only holds them) have
// sat in the loop for a while.
#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>
#include <dmbus/sl/timer.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns VmRSS of this process in KiB, or -1 when /proc/self/status cannot be opened or has no
// VmRSS line; strtol skips the spaces after the colon.
long rss_kib()
{
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f && fgets(line, sizeof line, f)) {
        if (strncmp(line, "VmRSS:", 6) == 0)
            kib = strtol(line + 6, nullptr, 10);
    }
    if (f)
        fclose(f);
    return kib;
}

// Handlers that accept every event and do nothing, so the peers carry registered handlers without
// any work in them.
bool on_read(peer_info_t*) { return true; }
bool on_close(peer_info_t*) { return true; }

} // namespace

int main(int argc, char** argv)
{
    int peers = argc > 1 ? atoi(argv[1]) : 1000;
    rlimit rl;
    // Soft descriptor limit raised to the hard one: each peer takes a descriptor here and one in
    // the child.
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    std::string path = "/tmp/sl-bench-idle-" + std::to_string(getpid());
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 4096) != 0) {
        perror("listen");
        return 1;
    }
    // The child accepts exactly `peers` connections, keeps them open and sits in pause() until the
    // SIGTERM at the end; the backlog of 4096 lets connects finish before it accepts.
    pid_t child = fork();
    if (child == 0) {
        std::vector<int> held;
        for (int i = 0; i < peers; ++i)
            held.push_back(accept(lfd, nullptr, nullptr));
        pause();
        _exit(0);
    }
    close(lfd);

    connection_initLibrary();
    // Taken after the library is set up but before any connection, so the difference counts only
    // the connection and its peers.
    long bare = rss_kib();

    connection_info_t* con = connection_create();
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(con));
    for (int i = 0; i < peers; ++i) {
        peer_info_t* p = connection_connectToIPC(con, path.c_str());
        if (!p) {
            fprintf(stderr, "connect %d failed\n", i);
            return 1;
        }
        peer_setEventHandler(p, peer_event_read, 1, on_read);
        peer_addCloseHandler(p, on_close);
        // Each peer's in and out streams are asked for, so whatever they allocate is in the loaded
        // figure.
        peer_inStream(p);
        peer_outStream(p, false);
    }
    dmbus_timer_t* t = dmbus_timer_create();
    fd_set rd, wr;
    // Fifty rounds of wait and handle, the timer started again before each.
    for (int i = 0; i < 50; ++i) {
        dmbus_timer_start(t, 2);
        connection_waitForEvents_r(&list, 0, &rd, &wr);
        connection_handleEvents_r(&list, &rd, &wr);
    }
    long loaded = rss_kib();
    printf("idle peers: %d\n", peers);
    printf("RSS bare process: %ld KiB\n", bare);
    printf("RSS with idle peers in the loop: %ld KiB\n", loaded);
    // Per peer is KiB times 1024 over peers: 2000 KiB above bare with 1000 peers gives 2048 bytes.
    printf("RSS above bare: %ld KiB (%.2f MiB; %.0f bytes per peer)\n", loaded - bare, (loaded - bare) / 1024.0,
           (loaded - bare) * 1024.0 / peers);

    dmbus_timer_destroy(t);
    llist_cleanup(&list);
    connection_destroy(con);
    connection_exitLibrary();
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    unlink(path.c_str());
    return 0;
}
