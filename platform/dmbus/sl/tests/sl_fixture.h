// Shared test fixture: one connection in a loop list, and a bounded runner.
#pragma once

#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>
#include <dmbus/sl/timer.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

class LoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(connection_initLibrary());
        con = connection_create();
        ASSERT_NE(con, nullptr);
        llist_initialize(&list);
        llist_append(&list, connection_getIterator(con));
        char tmpl[] = "/tmp/sl-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override
    {
        llist_cleanup(&list);
        connection_destroy(con);
        connection_exitLibrary();
        std::string cmd = "rm -rf '" + dir + "'";
        (void) !system(cmd.c_str());
    }

    // One wait (capped so that a broken loop fails instead of hanging) and
    // one handle pass.
    int pass(int cap_ms = 2000)
    {
        fd_set rd, wr;
        int r = connection_waitForEvents_r(&list, cap_ms, &rd, &wr);
        if (r < 0)
            return r;
        return connection_handleEvents_r(&list, &rd, &wr);
    }

    // Passes until the condition holds; false after `max` passes.
    bool run_until(const std::function<bool()>& cond, int max = 200)
    {
        for (int i = 0; i < max && !cond(); ++i) {
            if (pass() < 0)
                return false;
        }
        return cond();
    }

    std::string path(const char* name) const { return dir + "/" + name; }

    connection_info_t* con = nullptr;
    llist_t list{};
    std::string dir;
};

inline void make_pair(int fds[2])
{
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
}

inline void write_all(int fd, const std::string& s)
{
    ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// Reads what is there within a short poll; for the far end of a socket.
inline std::string read_some(int fd, int wait_ms = 2000)
{
    std::string out;
    char buf[4096];
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0)
        return out;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        out.assign(buf, static_cast<size_t>(n));
    return out;
}

#include <sys/un.h>

// A plain listening socket at `path` (the far side of client-peer tests).
inline int plain_listener(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A client peer connected to a plain socket whose end is returned in *far.
inline peer_info_t* client_peer(connection_info_t* con, const std::string& path, int* far)
{
    int l = plain_listener(path);
    if (l < 0)
        return nullptr;
    peer_info_t* p = connection_connectToIPC(con, path.c_str());
    *far = p ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(l);
    return p;
}
