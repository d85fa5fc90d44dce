// A router on a temporary socket, serving processes and a client context
// in the test process itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <dmbus/dmbus.h>

namespace sysbus_test {

// A child process whose stdout the test reads line by line.
struct Proc {
    pid_t pid = -1;
    int out = -1;
    std::string buf;
    std::vector<std::string> lines;
    size_t seen = 0;  // lines before this one were matched already
};

// What a request got back.
struct Result {
    bool done = false;
    int dones = 0;
    bool cancelled = false;
    std::vector<std::string> objects;  // object items: path in dot notation
    std::vector<std::vector<std::string>> children;  // per object item: child names
    std::vector<std::vector<std::string>> params;    // per object item: parameter names
    std::vector<uint32_t> errors;
    std::vector<std::string> returns;
    std::vector<uint32_t> notifications;
    std::vector<int> order;  // item types in arrival order
};

// Notifications that reached the test's own context: "type name".
std::vector<std::string>& clientNotes();

class SysbusTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static std::string bin(const std::string& name);
    // Starts argv[0] with its stdout on a pipe (logFile: to that file);
    // uid != 0 runs it as that user, from a copy staged where it can reach it.
    Proc spawn(const std::vector<std::string>& argv, uid_t uid = 0, const std::string& logFile = {});
    std::string stage(const std::string& program);
    Proc& startServer(const std::string& app, const std::vector<std::string>& objects, const std::string& ns = {},
                      const std::vector<std::string>& extra = {});
    // Takes what p has written so far, waiting at most ms for the first of it.
    void readOutput(Proc& p, int ms);
    // The next line of p that starts with prefix; "" after timeoutMs.
    std::string waitLine(Proc& p, const std::string& prefix, int timeoutMs = 10000);
    // Every line of p read so far and within `settleMs` more.
    std::vector<std::string> linesOf(Proc& p, int settleMs = 0);
    void stop(Proc& p, int signo = SIGTERM);
    // A router on sock_ (routerWrap_, routerArgs_), its log in dir_.
    void startRouter(const std::string& log = "router.log");
    int stopRouter();

    // One pass of the client loop, waiting at most ms.
    void pump(int ms);
    // Sends req (the test still owns it) and pumps until done or cancel.
    Result call(request_t* req, int timeoutMs = 10000);
    // Sends req and returns at once; res collects what arrives.
    bool start(request_t* req, Result* res);
    bool pumpUntil(const bool& flag, int timeoutMs = 10000);
    // The registered top-level names, as the synthesised root shows them.
    std::vector<std::string> rootNames();
    bool waitNames(const std::vector<std::string>& names, bool present);
    // The frame the test's context writes for req (destroyed).
    std::string frameOf(request_t* req);
    // The router's log, and a wait (pumping, at most a minute) until it
    // holds `text` count times.
    std::string routerLog();
    bool waitLog(const std::string& text, size_t count = 1);

    std::string dir_, sock_;
    // Set before SetUp: a command the router runs under, and its options.
    std::vector<std::string> routerWrap_, routerArgs_;
    Proc router_;
    // Read as the test pumps its loop, so that a server that writes much
    // (a line per closed subscription) never blocks on a full pipe.
    std::deque<Proc> servers_;
    dmbus_t* ctx_ = nullptr;
    peer_info_t* bus_ = nullptr;
    llist_t loop_{};
};

}  // namespace sysbus_test
