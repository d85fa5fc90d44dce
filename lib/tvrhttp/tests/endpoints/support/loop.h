// A bus event loop for the endpoint tests, and what the tests drive while
// it turns: child processes (curl, Python) and plain sockets.
#pragma once

#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class Loop {
public:
    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // A listening peer on 127.0.0.1 with a port of the system's choice.
    peer_info_t* listenTCP(std::string& port);
    peer_info_t* listenIPC(const std::string& path);
    // One pass: waits at most maxWaitMs (at least 1) for events, then
    // handles them.
    void pass(int maxWaitMs = 5);
    // Turns until done() holds; false when ms went by first.
    bool until(const std::function<bool()>& done, int ms = 5000);
    // Turns for ms milliseconds.
    void turn(int ms);
    // Of `passes` passes that may each wait waitMs, how many came back
    // before half of it: an idle loop sleeps through them (a busy
    // machine only makes them longer).
    int wakeUps(int passes, int waitMs);

    connection_info_t* con = nullptr;
    llist_t list{};
};

// A child process; its output is collected by poll(), which the loop's
// callers run while they turn.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const std::string& input = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads what the child wrote; true once it exited and its pipes ended.
    bool poll();
    // Kills the child (by its pid) and waits for it.
    void kill(int sig = 9);

    pid_t pid = -1;
    int status = -1;  // exit status, -1 while running or after a signal
    std::string out, err;

private:
    int outFd_ = -1, errFd_ = -1;
    bool exited_ = false;
};

// Runs argv to its end while the loop turns; status -1 after ms went by.
struct ClientResult {
    int status = -1;
    std::string out, err;
};
ClientResult runClient(Loop& loop, const std::vector<std::string>& argv, int ms = 20000,
                       const std::string& input = {});

// curl with the test's usual options.
std::vector<std::string> curl(const std::vector<std::string>& args);

// A plain TCP client socket.
class RawClient {
public:
    // from: the local address to connect from (a loopback one, 127.x.y.z).
    explicit RawClient(const std::string& port, const std::string& from = "");
    ~RawClient();
    void send(const std::string& bytes);
    void shutdownWrite();
    // Reads while the loop turns until done(received) holds or the peer
    // closes; false on timeout.
    bool readUntil(Loop& loop, const std::function<bool(const std::string&)>& done, int ms = 5000);
    // Reads until the peer closed; false on timeout.
    bool readToEnd(Loop& loop, int ms = 5000);
    std::string received;
    bool closed = false;
    int fd = -1;
};

// Why the server cannot meter its transfers here, empty where it can
// (support/meter.cpp).
std::string noTransferMeter();

// Descriptors open in this process.
int openFds();
// How many times part occurs in text.
size_t occurrences(const std::string& text, const std::string& part);
// Bytes of a seeded pattern (not compressible, reproducible).
std::string patternBytes(size_t size, unsigned seed = 1);
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
// Where the test's support scripts are.
std::string supportDir();
