/*
 * Test fixture for the bus router. SetUp makes a temporary directory, starts the dmbus_sysbus
 * router on a socket inside it, and connects an in-process client context to that socket. Helpers
 * spawn server and client processes and split each one's stdout into lines for the test to match.
 * pump drives the client loop and drains the servers' pipes. Requests sent through start or call
 * carry a Result as their data, and the handlers here fill it in. TearDown destroys the context
 * first, then stops the servers, then the router.
 */
#include "sysbus_fixture.h"

#include "raw_bus.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace sysbus_test {

namespace {

using Clock = std::chrono::steady_clock;

// Appends each notification that reaches the test's own context to clientNotes, formatted as "type
// name".
bool onNote(dmbus_t*, peer_info_t*, notification_t* n)
{
    clientNotes().push_back(std::to_string(notification_type(n)) + " " + notification_name(n));
    return true;
}

// Records every reply item's type in order, then files its content by type. Each object item adds
// one entry to objects, children and params, so the three stay index-aligned.
void collect(Result* res, reply_t* reply)
{
    for (reply_item_t* it = reply_firstItem(reply); it; it = reply_nextItem(it)) {
        int type = reply_item_type(it);
        res->order.push_back(type);
        switch (type) {
        case reply_type_object: {
            object_t* obj = reply_item_object(it);
            // The path string is copied and then freed here; a null path is stored as "" so the
            // alignment holds.
            char* path = object_pathChar(obj, 0);
            res->objects.push_back(path ? path : "");
            std::free(path);
            std::vector<std::string> kids, params;
            for (object_t* c = object_firstChild(obj); c; c = object_nextSibling(c))
                kids.push_back(object_name(c, 0));
            for (parameter_t* p = object_firstParameter(obj); p; p = object_nextParameter(p))
                params.push_back(parameter_name(p));
            res->children.push_back(kids);
            res->params.push_back(params);
            break;
        }
        case reply_type_error:
            res->errors.push_back(reply_item_error(it));
            break;
        case reply_type_function_return: {
            char* text = variant_char(reply_item_returnValue(it));
            res->returns.push_back(text ? text : "");
            std::free(text);
            break;
        }
        case reply_type_notification:
            res->notifications.push_back(notification_type(reply_item_notification(it)));
            break;
        default:
            break;
        }
    }
}

// Runs once per reply; the items of successive replies accumulate in the same Result, which start
// set as the request's data.
bool onReply(request_t* req, dmbus_t*, peer_info_t*, void* data)
{
    collect(static_cast<Result*>(data), request_reply(req));
    return true;
}

// done ends the wait in call; dones counts how often the done handler ran.
bool onDone(request_t*, dmbus_t*, peer_info_t*, void* data)
{
    auto* res = static_cast<Result*>(data);
    res->done = true;
    res->dones++;
    return true;
}

// A cancel also ends the wait in call, which checks this flag alongside done.
void onCancel(request_t*, void* data)
{
    static_cast<Result*>(data)->cancelled = true;
}

// Probes with a fresh Unix stream socket: a successful connect means the router is listening. The
// path is cut to sun_path minus one byte, so the zeroed struct keeps its terminator.
bool canConnect(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// One function-local list for the whole process; SetUp clears it before each test.
std::vector<std::string>& clientNotes()
{
    static std::vector<std::string> notes;
    return notes;
}

// With GW_BUILD_DIR=/b, bin("dmbus_sysbus") is "/b/bin/dmbus_sysbus"; without it the path is
// relative to ".". bin("") gives "/b/bin/", which stage uses.
std::string SysbusTest::bin(const std::string& name)
{
    const char* dir = std::getenv("GW_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/bin/" + name;
}

void SysbusTest::SetUp()
{
    // mkdtemp fills in the XXXXXX in place, so dir_ is read from tmpl afterwards.
    char tmpl[] = "/tmp/sysbusXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Other users reach the socket; only root may write here, or the router
    // would not listen.
    ::chmod(dir_.c_str(), 0755);
    sock_ = dir_ + "/sys";
    ::setenv(DMBUS_ENV_SYSTEM, sock_.c_str(), 1);
    clientNotes().clear();

    // The router must be accepting connections before connectToIPC below; a failed assert inside
    // startRouter ends SetUp here.
    ASSERT_NO_FATAL_FAILURE(startRouter());
    ASSERT_TRUE(connection_initLibrary());
    ctx_ = dmbus_create("sysbus_test", 0, nullptr);
    ASSERT_NE(ctx_, nullptr);
    dmbus_setNotifyHandler(ctx_, onNote);
    connection_setSignalEventHandler(dmbus_connection(ctx_), SIGPIPE, nullptr);
    // pump waits on this list, which holds only the client connection's iterator.
    llist_initialize(&loop_);
    llist_append(&loop_, connection_getIterator(dmbus_connection(ctx_)));
    bus_ = connection_connectToIPC(dmbus_connection(ctx_), sock_.c_str());
    ASSERT_NE(bus_, nullptr);
}

void SysbusTest::startRouter(const std::string& log)
{
    // The argv is the wrapper command first, then the router, then its extra options. With
    // routerWrap_ {"W"} and routerArgs_ {"-x"} it becomes: W /b/bin/dmbus_sysbus -f --verbose 400
    // -x. Output goes to dir_/log.
    std::vector<std::string> argv = routerWrap_;
    argv.insert(argv.end(), {bin("dmbus_sysbus"), "-f", "--verbose", "400"});
    argv.insert(argv.end(), routerArgs_.begin(), routerArgs_.end());
    router_ = spawn(argv, 0, dir_ + "/" + log);
    ASSERT_GT(router_.pid, 0);
    // Polls every 10 ms for at most 10 s; the final check turns a timeout into a failed assert.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!canConnect(sock_) && Clock::now() < deadline)
        ::usleep(10000);
    ASSERT_TRUE(canConnect(sock_)) << "router did not come up";
}

void SysbusTest::TearDown()
{
    // The loop list is cleaned before the context is destroyed because it holds that context's
    // connection iterator.
    if (ctx_) {
        llist_cleanup(&loop_);
        dmbus_destroy(ctx_);
        ctx_ = nullptr;
    }
    connection_exitLibrary();
    for (Proc& p : servers_)
        stop(p);
    if (router_.pid > 0) {
        // A router that exits nonzero, or dies from a signal, fails the test.
        EXPECT_EQ(stopRouter(), 0);
    }
    // Only after a failure are the router and plugin logs copied to stderr, and only those that
    // exist.
    if (HasFailure()) {
        for (const char* name : {"router.log", "plugin.log"}) {
            std::ifstream log(dir_ + "/" + name);
            if (log)
                std::cerr << "---- " << name << " ----\n" << log.rdbuf() << "\n";
        }
    }
}

// Another user may not reach the build tree (a checkout under a 0700 home):
// the program and the build's libraries it loads are copied into the test's
// own directory, which everybody can reach.
std::string SysbusTest::stage(const std::string& program)
{
    namespace fs = std::filesystem;
    fs::path dir = fs::path(dir_) / "stage";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    // With bin("") equal to "/b/bin/", the two parent_path calls give "/b/bin" and then "/b", so
    // build is "/b/".
    std::string build = fs::path(bin("")).parent_path().parent_path().string() + "/";
    std::vector<std::string> files{program};
    // Single-quotes the path for the shell, writing each ' as '\''. For example, a'b becomes
    // 'a'\''b'.
    std::string quoted = "'";
    for (char c : program)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    if (FILE* ldd = ::popen(("ldd " + quoted + "'").c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, ldd)) {
            // Only lines of the form "name => path (address)" carry a path. It is cut at " (" and
            // copied only if it lies under the build tree. If popen fails, only the program itself
            // is staged.
            const char* arrow = std::strstr(line, "=> ");
            if (!arrow)
                continue;
            std::string lib(arrow + 3);
            lib = lib.substr(0, lib.find(" ("));
            if (lib.compare(0, build.size(), build) == 0)
                files.push_back(lib);
        }
        ::pclose(ldd);
    }
    for (const std::string& f : files)
        fs::copy_file(f, dir / fs::path(f).filename(), fs::copy_options::overwrite_existing);
    return (dir / fs::path(program).filename()).string();
}

Proc SysbusTest::spawn(const std::vector<std::string>& given, uid_t uid, const std::string& logFile)
{
    Proc p;
    std::vector<std::string> argv = given;
    // Only a run under another uid is staged; uid 0 means run as the test's own user from the
    // build tree.
    if (uid != 0)
        argv[0] = stage(argv[0]);
    std::vector<std::string> env;
    // Any inherited LD_LIBRARY_PATH is dropped. A staged run instead points it at the stage
    // directory, where its copied libraries sit.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0)
            env.push_back(*e);
    if (uid != 0)
        env.push_back("LD_LIBRARY_PATH=" + std::filesystem::path(argv[0]).parent_path().string());
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2] = {-1, -1};
    // A pipe is made only when there is no log file. If pipe2 fails, the returned Proc has pid -1.
    if (logFile.empty() && ::pipe2(fds, O_CLOEXEC) < 0)
        return p;
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child clears any signal mask it inherited, because a mask would survive execve and
        // could block the SIGTERM that stop sends.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int out = logFile.empty() ? fds[1] : ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // setgroups and setgid must come before setuid, since the process can no longer change its
        // groups after dropping its uid. The gid is set to the uid's number. Exit code 126 marks a
        // failed identity switch, 127 a failed exec.
        if (uid != 0 && (::setgroups(0, nullptr) < 0 || ::setgid(uid) < 0 || ::setuid(uid) < 0))
            ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    p.pid = pid;
    // The parent closes its write end so that read sees EOF once the child's copies close.
    if (logFile.empty()) {
        ::close(fds[1]);
        p.out = fds[0];
    }
    return p;
}

// servers_ is a deque, so the returned reference stays valid as later servers are pushed back. The
// call waits for READY and for every object to show up under the root.
Proc& SysbusTest::startServer(const std::string& app, const std::vector<std::string>& objects, const std::string& ns,
                              const std::vector<std::string>& extra)
{
    std::vector<std::string> argv{bin("sysbus_test_server"), "--app", app};
    if (!ns.empty())
        argv.insert(argv.end(), {"--ns", ns});
    for (const std::string& o : objects)
        argv.insert(argv.end(), {"--object", o});
    argv.insert(argv.end(), extra.begin(), extra.end());
    servers_.push_back(spawn(argv));
    Proc& p = servers_.back();
    EXPECT_EQ(waitLine(p, "READY"), "READY") << app;
    EXPECT_TRUE(waitNames(objects, true)) << app;
    return p;
}

// Lines read past without matching are consumed too, so a later wait will not see them. It returns
// "" on timeout, or once the pipe is closed and no buffered line matches.
std::string SysbusTest::waitLine(Proc& p, const std::string& prefix, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        while (p.seen < p.lines.size()) {
            const std::string& line = p.lines[p.seen++];
            if (line.compare(0, prefix.size(), prefix) == 0)
                return line;
        }
        if (Clock::now() >= deadline || p.out < 0)
            return {};
        size_t had = p.lines.size();
        pump(-1);
        // When pump brought nothing new for p, waits up to 10 ms on p's pipe directly.
        if (p.lines.size() == had)
            readOutput(p, 10);
    }
}

// Only the first poll waits ms; later polls use 0. A read of zero or less closes the pipe. An
// unfinished last line stays in buf.
void SysbusTest::readOutput(Proc& p, int ms)
{
    pollfd pf{p.out, POLLIN, 0};
    // A bounded number of reads: a server that writes without pause does
    // not hold the test here.
    for (int reads = 0; reads < 16 && p.out >= 0 && ::poll(&pf, 1, ms) > 0; reads++) {
        char chunk[4096];
        ssize_t n = ::read(p.out, chunk, sizeof chunk);
        if (n <= 0) {
            ::close(p.out);
            p.out = -1;
            return;
        }
        p.buf.append(chunk, size_t(n));
        size_t nl;
        while ((nl = p.buf.find('\n')) != std::string::npos) {
            p.lines.push_back(p.buf.substr(0, nl));
            p.buf.erase(0, nl + 1);
        }
        ms = 0;
    }
}

// Waits for a prefix that no line starts with, so everything arriving within settleMs is read.
// seen is then restored, so this call consumes nothing.
std::vector<std::string> SysbusTest::linesOf(Proc& p, int settleMs)
{
    size_t seen = p.seen;
    waitLine(p, "\x01never", settleMs);
    p.seen = seen;
    return p.lines;
}

namespace {

// The status of a child sent signo, killed when it has not ended a minute
// later (a loop that never ends handles no signal): the test fails then
// instead of hanging until the test run's time-out.
int ended(pid_t pid, int signo)
{
    ::kill(pid, signo);
    int status = 0;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << "pid " << pid << " did not end on signal " << signo << ": killed";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(10000);
    }
    return status;
}

}  // namespace

void SysbusTest::stop(Proc& p, int signo)
{
    // Closed first: a child blocked writing to a full pipe then fails its
    // write instead of never seeing the signal's effect.
    if (p.out >= 0) {
        ::close(p.out);
        p.out = -1;
    }
    // pid is reset to -1, so stopping the same Proc again, as TearDown does for every server, does
    // nothing.
    if (p.pid > 0) {
        ended(p.pid, signo);
        p.pid = -1;
    }
}

int SysbusTest::stopRouter()
{
    int status = ended(router_.pid, SIGTERM);
    router_.pid = -1;
    // A signal death follows the shell convention: death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string SysbusTest::frameOf(request_t* req)
{
    // dir_ serves as scratch space for the capture. req is destroyed here, so the caller must not
    // touch it afterwards.
    std::string frame = captureFrame(ctx_, &loop_, req, dir_);
    request_destroy(req);
    return frame;
}

std::string SysbusTest::routerLog()
{
    return fileText(dir_ + "/router.log");
}

bool SysbusTest::waitLog(const std::string& text, size_t count)
{
    auto deadline = Clock::now() + std::chrono::seconds(60);
    // Re-reads the whole log on each pass and pumps 20 ms between reads, so replies keep flowing
    // while it waits.
    while (countOf(routerLog(), text) < count) {
        if (Clock::now() >= deadline)
            return false;
        pump(20);
    }
    return true;
}

void SysbusTest::pump(int ms)
{
    // Handles events only if the wait did not fail, then drains every server pipe without
    // blocking.
    if (connection_waitForEvents_r(&loop_, ms, nullptr, nullptr) >= 0)
        connection_handleEvents_r(&loop_, nullptr, nullptr);
    for (Proc& p : servers_)
        readOutput(p, 0);
}

bool SysbusTest::start(request_t* req, Result* res)
{
    // res must outlive every handler call for req; the return value is the send's result.
    request_setData(req, res);
    request_setReplyHandler(req, onReply);
    request_setDoneHandler(req, onDone);
    request_setCancelHandler(req, onCancel);
    return dmbus_sendRequest(ctx_, bus_, req);
}

// flag is taken by reference so handlers run inside pump can end the loop, as in
// pumpUntil(res.done).
bool SysbusTest::pumpUntil(const bool& flag, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!flag && Clock::now() < deadline)
        pump(20);
    return flag;
}

Result SysbusTest::call(request_t* req, int timeoutMs)
{
    Result res;
    EXPECT_TRUE(start(req, &res));
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!res.done && !res.cancelled && Clock::now() < deadline)
        pump(20);
    // Detaches req from the local Result, which goes out of scope when call returns.
    request_setData(req, nullptr);
    return res;
}

std::vector<std::string> SysbusTest::rootNames()
{
    request_t* req = request_create_getObject("/", 0, 0);
    Result res = call(req);
    request_destroy(req);
    // The children of the first object item; empty when the get returned no object item.
    return res.children.empty() ? std::vector<std::string>{} : res.children.front();
}

// Succeeds when every name's presence under the root equals present. An empty list succeeds at
// once. Otherwise it retries for up to 10 s.
bool SysbusTest::waitNames(const std::vector<std::string>& names, bool present)
{
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        std::vector<std::string> have = rootNames();
        bool all = true;
        for (const std::string& n : names) {
            bool in = std::find(have.begin(), have.end(), n) != have.end();
            if (in != present)
                all = false;
        }
        if (all)
            return true;
        pump(20);
    }
    return false;
}

}  // namespace sysbus_test
