// tvrhttpd in a child process of a test, serving /tmp/www (which holds
// hello.txt) and storing uploads in /tmp/up, on a port of the system's
// choice.
#pragma once

#include "loop.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

class TvrhttpdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(system("rm -rf /tmp/www /tmp/up && mkdir -p /tmp/www /tmp/up"), 0);
        writeFile("/tmp/www/hello.txt", "Hello, world!");
    }
    // Starts it with extra options, listening on listen, run through
    // runAs (a command that runs the rest, such as setpriv) when set.
    void start(std::vector<std::string> extra = {}, const std::string& listen = "127.0.0.1:0")
    {
        std::vector<std::string> argv = runAs;
        argv.insert(argv.end(), {TVRHTTPD_PATH, "-l", listen, "-d", "/tmp/www", "-u", "/tmp/up"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        server = std::make_unique<Child>(argv);
        // The waits are safety nets for a loaded machine.
        ASSERT_TRUE(loop.until([&] { return server->poll() || server->out.find('\n') != std::string::npos; }, 60000));
        size_t colon = server->out.rfind(':');
        ASSERT_NE(colon, std::string::npos) << server->out << server->err;
        port = server->out.substr(colon + 1, server->out.find('\n') - colon - 1);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + port + path; }
    // Stops the server by SIGTERM; true when it said so and exited 0. One
    // still running past its stop time-out (10 s for busy connections) and
    // a margin is killed, and the test fails naming it.
    bool stop()
    {
        kill(server->pid, SIGTERM);
        if (!loop.until([&] { return server->poll(); }, 20000)) {
            ADD_FAILURE() << "tvrhttpd (pid " << server->pid << ") did not stop within 20 s of SIGTERM; killed";
            server->kill();
            return false;
        }
        return server->status == 0 && server->out.find("stopped\n") != std::string::npos;
    }
    void TearDown() override
    {
        if (server)
            server->kill();
    }

    Loop loop;
    std::unique_ptr<Child> server;
    std::string port;
    std::vector<std::string> runAs;
};
