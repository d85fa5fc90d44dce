/*
 * Test harness around the bus connection's event loop. Loop owns one connection in a one-element
 * list and turns it in short passes; until, turn and wakeUps are all built on pass. Child spawns a
 * process with pipes on its standard streams and collects its output each time poll runs, and
 * runClient runs poll as a Loop::until condition, so a command runs to its end or is killed on
 * time-out. RawClient is a non-blocking TCP socket that also reads inside the loop's condition, so
 * the server and its client make progress in the same thread.
 */
#include "loop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int elapsedMs(Clock::time_point since)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Reads until read returns 0 or fails; on the non-blocking pipes that means the pipe is empty for
// now or its writer has closed. A negative fd, left by a failed spawn, is skipped.
void drain(int fd, std::string& into)
{
    if (fd < 0)
        return;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        into.append(buf, static_cast<size_t>(n));
}

}  // namespace

Loop::Loop()
{
    EXPECT_TRUE(connection_initLibrary());
    // The connection's iterator is the list's only element, and pass waits on and handles that
    // list.
    con = connection_create();
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(con));
}

Loop::~Loop()
{
    // The reverse of the constructor: the list goes first, the connection next, the library last.
    llist_cleanup(&list);
    connection_destroy(con);
    connection_exitLibrary();
}

peer_info_t* Loop::listenTCP(std::string& port)
{
    // Port "0" lets the system pick one; getsockname then reads back the port that was bound.
    peer_info_t* l = connection_listenOnTCP(con, "127.0.0.1", "0", 0);
    if (!l)
        return nullptr;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(peer_getFd(l), reinterpret_cast<sockaddr*>(&sa), &len);
    port = std::to_string(ntohs(sa.sin_port));
    return l;
}

peer_info_t* Loop::listenIPC(const std::string& path)
{
    return connection_listenOnIPC(con, path.c_str());
}

void Loop::pass(int maxWaitMs)
{
    // The loop takes 0 as "until a timer is due": the shortest wait is 1 ms.
    if (connection_waitForEvents_r(&list, maxWaitMs > 0 ? maxWaitMs : 1, nullptr, nullptr) >= 0)
        connection_handleEvents_r(&list, nullptr, nullptr);
}

// done is checked before each pass, so a condition that already holds returns at once; the time is
// checked only between passes, so a call can run one pass past ms.
bool Loop::until(const std::function<bool()>& done, int ms)
{
    auto start = Clock::now();
    while (!done()) {
        if (elapsedMs(start) > ms)
            return false;
        pass();
    }
    return true;
}

void Loop::turn(int ms)
{
    auto start = Clock::now();
    while (elapsedMs(start) < ms)
        pass();
}

int Loop::wakeUps(int passes, int waitMs)
{
    int early = 0;
    for (int i = 0; i < passes; i++) {
        auto start = Clock::now();
        pass(waitMs);
        // A pass counts as early when it returned in under half its wait, e.g. under 10 ms for
        // waitMs 20.
        early += elapsedMs(start) < waitMs / 2;
    }
    return early;
}

Child::Child(const std::vector<std::string>& argv, const std::string& input)
{
    int out[2], err[2], in[2];
    // When a pipe cannot be made, pid stays -1: poll then returns true at once and kill does
    // nothing.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets copies on 0, 1 and 2; the O_CLOEXEC originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends, so its reads see end of file once the child is gone, and
    // closing in[1] below gives the child end of file on its input.
    close(out[1]);
    close(err[1]);
    close(in[0]);
    if (rc != 0) {
        pid = -1;
        close(out[0]);
        close(err[0]);
        close(in[1]);
        return;
    }
    // Small inputs only: the pipe takes them whole.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    // Non-blocking, so drain returns on an empty pipe instead of waiting for the child.
    fcntl(outFd_, F_SETFL, O_NONBLOCK);
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Child::~Child()
{
    if (pid > 0 && !exited_)
        kill();
    if (outFd_ >= 0)
        close(outFd_);
    if (errFd_ >= 0)
        close(errFd_);
}

bool Child::poll()
{
    drain(outFd_, out);
    drain(errFd_, err);
    if (pid > 0 && !exited_) {
        int st = 0;
        // With WNOHANG this returns the pid only once the child has ended; the pipes are then
        // drained again for what it wrote just before. A death by signal gives status -1.
        if (waitpid(pid, &st, WNOHANG) == pid) {
            exited_ = true;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            drain(outFd_, out);
            drain(errFd_, err);
        }
    }
    // Also true when no child was ever started.
    return exited_ || pid <= 0;
}

void Child::kill(int sig)
{
    if (pid <= 0 || exited_)
        return;
    ::kill(pid, sig);
    int st = 0;
    // The blocking wait reaps the killed child, so no zombie is left behind.
    waitpid(pid, &st, 0);
    exited_ = true;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    drain(outFd_, out);
    drain(errFd_, err);
}

ClientResult runClient(Loop& loop, const std::vector<std::string>& argv, int ms, const std::string& input)
{
    Child child(argv, input);
    ClientResult r;
    // child.poll is the until condition, so every loop pass also collects the child's output.
    bool done = loop.until([&] { return child.poll(); }, ms);
    if (!done)
        child.kill();
    // A time-out reports -1 whatever status the killed child had.
    r.status = done ? child.status : -1;
    r.out = child.out;
    r.err = child.err;
    return r;
}

std::vector<std::string> curl(const std::vector<std::string>& args)
{
    // -sS hides progress but keeps errors; --max-time bounds each curl run on its own.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

RawClient::RawClient(const std::string& port, const std::string& from)
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding before connect lets the server see a chosen loopback address as the peer, so one
    // test can act as several clients.
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, from.c_str(), &local.sin_addr), 1) << from;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << strerror(errno);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    // The socket turns non-blocking only after connect, so connect itself waits for completion.
    fcntl(fd, F_SETFL, O_NONBLOCK);
}

RawClient::~RawClient()
{
    if (fd >= 0)
        close(fd);
}

void RawClient::send(const std::string& bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        // On EAGAIN, or a send of nothing, it waits up to 10 ms for room and retries; any other
        // error ends the call with the rest unsent.
        if (n < 0 && errno != EAGAIN)
            return;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
}

void RawClient::shutdownWrite()
{
    shutdown(fd, SHUT_WR);
}

bool RawClient::readUntil(Loop& loop, const std::function<bool(const std::string&)>& done, int ms)
{
    // The result needs both a finished until and done(received): a close before done holds yields
    // false.
    return loop.until(
        [&] {
            char buf[65536];
            ssize_t n;
            // Takes everything waiting; recv returning 0 means the peer closed.
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
                received.append(buf, static_cast<size_t>(n));
            if (n == 0 || (n < 0 && errno != EAGAIN))
                closed = true;
            return done(received) || closed;
        },
        ms) && done(received);
}

bool RawClient::readToEnd(Loop& loop, int ms)
{
    // done never holds, so only a close or the time-out ends the reading.
    readUntil(loop, [](const std::string&) { return false; }, ms);
    return closed;
}

int openFds()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
        n -= 3;  // ".", ".." and the directory's own descriptor
    }
    return n;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // Each search resumes one past the last match, so overlaps count: "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::string patternBytes(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    // Each 32-bit draw fills four bytes, low byte first; the last draw is cut short when size is
    // not a multiple of four.
    for (size_t i = 0; i < size; i += 4) {
        uint32_t v = gen();
        for (size_t k = 0; k < 4 && i + k < size; ++k)
            s[i + k] = static_cast<char>(v >> (8 * k));
    }
    return s;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string supportDir()
{
    return TVRHTTP_ENDPOINT_SUPPORT_DIR;
}
