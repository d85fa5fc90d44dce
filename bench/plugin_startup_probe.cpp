/* Start-up probe for the plug-in host: spawns it, measures the time from
 * the spawn to the first get of "Example" answered without error, lets it
 * sit idle, reads its memory, stops it with SIGTERM and checks its exit.
 *
 *   plugin_startup_probe direct|router IDLE_MS LOG -- HOST ARGS...
 *
 * direct: the get goes to the host's own socket (the value of its -I);
 * router: it goes through the system bus (DMBUS_SYSTEM), so it is answered
 * only once the host has announced itself there.
 * Prints one line: start_us=N rss_kb=N hwm_kb=N anon_kb=N file_kb=N
 * pss_kb=N uss_kb=N tries=N exit=N. Status 0 when everything went as
 * expected.
 *
 *   plugin_startup_probe floor IDLE_MS
 *
 * The same figures for this program itself idling after a line of
 * std::string output: what any process linked like the host (libstdc++,
 * the bus libraries) costs before it does anything. */

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <dmbus/dmbus.h>

extern char** environ;

namespace {

struct GetState {
    bool finished = false;
    bool answered = false; /* an object item and no error item */
    bool failed = false;
};

bool onReply(request_t* req, dmbus_t*, peer_info_t*, void* data)
{
    auto* st = static_cast<GetState*>(data);
    for (reply_item_t* item = reply_firstItem(request_reply(req)); item; item = reply_nextItem(item)) {
        if (reply_item_type(item) == reply_type_error) {
            st->failed = true;
        } else if (reply_item_type(item) == reply_type_object) {
            st->answered = true;
        }
    }
    return true;
}

bool onDone(request_t* req, dmbus_t*, peer_info_t*, void* data)
{
    static_cast<GetState*>(data)->finished = true;
    return true;
}

void onCancel(request_t*, void* data)
{
    auto* st = static_cast<GetState*>(data);
    st->failed = true;
    st->finished = true;
}

double nowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

/* The peer in use; its close handler clears it so a new one is made. */
peer_info_t* current = nullptr;

bool onPeerClosed(peer_info_t* peer)
{
    if (peer == current) {
        current = nullptr;
    }
    return true;
}

/* One get of /Example on the peer; true when it was answered. */
bool getExample(dmbus_t* ctx, peer_info_t* peer)
{
    GetState st;
    request_t* req = request_create_getObject("/Example", 0, request_attr_slash_separator | request_get_parameters);
    if (!req) {
        return false;
    }
    request_setData(req, &st);
    request_setReplyHandler(req, onReply);
    request_setDoneHandler(req, onDone);
    request_setCancelHandler(req, onCancel);
    if (!dmbus_sendRequest(ctx, peer, req)) {
        request_destroy(req);
        return false;
    }
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(dmbus_connection(ctx)));
    /* A request that is never answered (host stuck) gives up after 2 s. */
    double limit = nowUs() + 2e6;
    while (!st.finished && nowUs() < limit) {
        fd_set rd;
        fd_set wr;
        if (connection_waitForEvents_r(&list, 100, &rd, &wr) < 0) {
            break;
        }
        connection_handleEvents_r(&list, &rd, &wr);
    }
    llist_cleanup(&list);
    request_destroy(req);
    return st.finished && st.answered && !st.failed;
}

/* "Key: N kB" lines of a /proc file, added to `out`. */
void readKb(const std::string& path, std::map<std::string, long>& out)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        return;
    }
    char line[256];
    while (fgets(line, sizeof line, f)) {
        char key[64];
        long kb = 0;
        if (sscanf(line, "%63[^:]: %ld kB", key, &kb) == 2) {
            out[key] = kb;
        }
    }
    fclose(f);
}

/* VmRSS and its parts from status; PSS and the private part (USS) from
 * smaps_rollup: most of VmRSS is library pages every process shares. */
std::map<std::string, long> readMemory(pid_t pid)
{
    std::map<std::string, long> out;
    std::string dir = "/proc/" + std::to_string(pid);
    readKb(dir + "/status", out);
    readKb(dir + "/smaps_rollup", out);
    out["Uss"] = out["Private_Clean"] + out["Private_Dirty"];
    return out;
}

void printMemory(std::map<std::string, long>& m)
{
    printf("rss_kb=%ld hwm_kb=%ld anon_kb=%ld file_kb=%ld pss_kb=%ld uss_kb=%ld", m["VmRSS"], m["VmHWM"],
           m["RssAnon"], m["RssFile"], m["Pss"], m["Uss"]);
}

int floorRun(int idleMs)
{
    std::string self = "/proc/self/exe";
    char idle[] = "idle";
    char* args[] = {idle, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        fprintf(stderr, "cannot start myself: %s\n", strerror(rc));
        return 1;
    }
    usleep(static_cast<useconds_t>(idleMs) * 1000);
    std::map<std::string, long> m = readMemory(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    printMemory(m);
    printf("\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 1 && strcmp(argv[0], "idle") == 0) {
        std::string line(40, 'x');
        printf("%s\n", line.c_str());
        fflush(stdout);
        pause();
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "floor") == 0) {
        return floorRun(atoi(argv[2]));
    }
    int sep = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            sep = i;
            break;
        }
    }
    if (sep != 4 || sep + 1 >= argc) {
        fprintf(stderr, "usage: %s direct|router IDLE_MS LOG -- HOST ARGS...\n       %s floor IDLE_MS\n", argv[0],
                argv[0]);
        return 2;
    }
    std::string_view mode = argv[1];
    int idleMs = atoi(argv[2]);
    const char* log = argv[3];
    std::string sock;
    if (mode == "direct") {
        for (int i = sep + 1; i + 1 < argc; ++i) {
            if (strcmp(argv[i], "-I") == 0) {
                sock = argv[i + 1];
            }
        }
        if (sock.empty()) {
            fprintf(stderr, "direct: the host needs -I SOCKET\n");
            return 2;
        }
        unlink(sock.c_str());
    } else if (mode == "router") {
        const char* sys = getenv("DMBUS_SYSTEM");
        if (!sys) {
            fprintf(stderr, "router: DMBUS_SYSTEM is not set\n");
            return 2;
        }
        sock = sys;
    } else {
        fprintf(stderr, "mode is direct or router\n");
        return 2;
    }

    connection_initLibrary();
    dmbus_t* ctx = dmbus_create("plugin_startup_probe", 0, nullptr);
    if (!ctx) {
        fprintf(stderr, "cannot create a context\n");
        return 1;
    }
    /* Through the router, the connection is made before the spawn: the
     * router is already up and this is not what is being measured. */
    if (mode == "router") {
        if (!(current = connection_connectToIPC(dmbus_connection(ctx), sock.c_str()))) {
            fprintf(stderr, "cannot connect to the router at %s\n", sock.c_str());
            return 1;
        }
        peer_addCloseHandler(current, onPeerClosed);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    double t0 = nowUs();
    int rc = posix_spawn(&pid, argv[sep + 1], &fa, nullptr, argv + sep + 1, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        fprintf(stderr, "cannot start %s: %s\n", argv[sep + 1], strerror(rc));
        return 1;
    }

    /* Tight retry: a refused connect or an error answer (not announced
     * yet) is tried again after 100 us, for at most 5 s. */
    long tries = 0;
    double started = -1;
    while (nowUs() - t0 < 5e6) {
        ++tries;
        if (!current && (current = connection_connectToIPC(dmbus_connection(ctx), sock.c_str()))) {
            peer_addCloseHandler(current, onPeerClosed);
        }
        if (current && getExample(ctx, current)) {
            started = nowUs() - t0;
            break;
        }
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            fprintf(stderr, "the host ended during start-up (status 0x%x), see %s\n", st, log);
            return 1;
        }
        usleep(100);
    }
    if (started < 0) {
        fprintf(stderr, "no answer within 5 s, see %s\n", log);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 1;
    }

    usleep(static_cast<useconds_t>(idleMs) * 1000);
    std::map<std::string, long> mem = readMemory(pid);

    kill(pid, SIGTERM);
    int st = 0;
    double limit = nowUs() + 5e6;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (nowUs() > limit) {
            fprintf(stderr, "the host did not stop within 5 s after SIGTERM\n");
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        usleep(1000);
    }
    int exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    printf("start_us=%.0f ", started);
    printMemory(mem);
    printf(" tries=%ld exit=%d\n", tries, exitCode);
    dmbus_destroy(ctx);
    connection_exitLibrary();
    return exitCode == 0 ? 0 : 1;
}
