// Memory: the router idle and with clients; a served model of instances.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <memory>
#include <sstream>
#include <vector>

#include <dmbus/dmbus.h>

#include "raw_bus.h"
#include "sysbus_bench.h"

namespace sysbus_bench {

namespace {

// Proportional, private and private dirty sizes (KiB) from smaps_rollup:
// RSS counts the shared library pages every process maps, and private
// clean pages are file pages only this process maps (its own program).
void sharing(pid_t pid, long* pss, long* priv, long* dirty)
{
    *pss = *priv = *dirty = -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0, p = 0;
    while (in >> key) {
        if (key == "Pss:" && in >> value)
            *pss = value;
        else if ((key == "Private_Clean:" || key == "Private_Dirty:") && in >> value) {
            p += value;
            if (key == "Private_Dirty:")
                *dirty = value;
        }
        in.ignore(4096, '\n');
    }
    *priv = p;
}

// The private memory (KiB) of each part of a process: its program file's
// headers, code, constants and unwind tables, its data and statics (with
// the relocated read-only part), its heap, its stack, and the rest (glibc,
// the loader, anonymous mappings of theirs).
std::string byMapping(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    char exe[4096];
    ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0)
        return "unknown";
    exe[n] = 0;
    enum { headers, code, constants, data, heap, stack, rest, parts };
    static const char* const names[parts] = {"headers", "code", "constants and unwind tables",
                                             "data and statics", "heap", "stack", "glibc, loader and rest"};
    long kib[parts] = {};
    std::ifstream in(dir + "/smaps");
    std::string line;
    int part = rest;
    bool afterCode = false, afterConstants = false, lastWasProgram = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        if (line.find('-') < line.find(' ') && fields >> range >> perms >> offset >> dev >> inode) {
            fields >> path;
            bool program = path == exe;
            if (program && perms == "r-xp") {
                part = code;
                afterCode = true;
            } else if (program && perms[1] == '-' && !afterCode) {
                part = headers;
            } else if (program && perms[1] == '-' && !afterConstants) {
                part = constants;
                afterConstants = true;
            } else if (program || (lastWasProgram && path.empty())) {
                part = data;   // relocated read-only data, data, then the statics beyond the file
            } else if (path == "[heap]") {
                part = heap;
            } else if (path == "[stack]") {
                part = stack;
            } else {
                part = rest;
            }
            lastWasProgram = program;
            continue;
        }
        std::string key;
        long value = 0;
        if (fields >> key >> value && (key == "Private_Clean:" || key == "Private_Dirty:"))
            kib[part] += value;
    }
    std::string out;
    for (int i = 0; i < parts; ++i)
        out += (i ? ", " : "") + std::string(names[i]) + " " + std::to_string(kib[i]);
    return out;
}

}  // namespace

int memRouter(pid_t router, int clients, pid_t floor, pid_t cfloor)
{
    long idle = rssKiB(router);
    long pss = 0, priv = 0, dirty = 0;
    sharing(router, &pss, &priv, &dirty);
    std::string idleParts = byMapping(router);
    long busy = 0, afterPss = 0, after = 0, afterDirty = 0;
    {
        // Each client asks once, so that whatever a peer needs is allocated.
        std::vector<std::unique_ptr<sysbus_test::RawBus>> peers;
        if (!connectAskingOnce(clients, peers))
            return 1;
        busy = rssKiB(router);
    }
    // Idle again once they left: now with the code that served them mapped.
    usleep(300000);
    sharing(router, &afterPss, &after, &afterDirty);
    std::printf("router idle RSS: %ld KiB (PSS %ld KiB, private %ld KiB, of which dirty %ld KiB)\n", idle, pss, priv,
                dirty);
    std::printf("router idle private by mapping (KiB): %s\n", idleParts.c_str());
    auto floorLine = [](const char* what, pid_t p) {
        long fp = 0, fpriv = 0, fdirty = 0;
        sharing(p, &fp, &fpriv, &fdirty);
        std::printf("%s that only waits: private %ld KiB, of which dirty %ld KiB\n", what, fpriv, fdirty);
    };
    if (floor > 0)
        floorLine("a C++ program linked as the router", floor);
    if (cfloor > 0)
        floorLine("a C program", cfloor);
    std::printf("router RSS with %d clients: %ld KiB (%.2f KiB per client)\n", clients, busy,
                double(busy - idle) / clients);
    std::printf("router idle after they left: private %ld KiB, of which dirty %ld KiB\n", after, afterDirty);
    return 0;
}

static long servedRss(const std::string& serverBin, unsigned instances)
{
    int out[2];
    if (pipe(out) < 0)
        return -1;
    std::string n = std::to_string(instances);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execl(serverBin.c_str(), serverBin.c_str(), "--app", "model", "--object", "Big", "--instances", n.c_str(),
              "--quiet", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // Up to its READY line: the server says what the router made of its
    // announcement first.
    std::string line;
    bool ready = false;
    char c;
    while (!ready && read(out[0], &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        ready = line == "READY";
        line.clear();
    }
    long rss = ready ? rssKiB(pid) : -1;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    return rss;
}

int memModel(const std::string& serverBin, unsigned instances)
{
    long empty = servedRss(serverBin, 0);
    long full = servedRss(serverBin, instances);
    if (empty < 0 || full < 0)
        return 1;
    double params = double(instances) * 5;
    std::printf("served model: %u instances x 5 parameters: %ld KiB more than none, %.0f bytes per parameter "
                "(instance objects included)\n",
                instances, full - empty, double(full - empty) * 1024 / params);
    return 0;
}

}  // namespace sysbus_bench
