#pragma once

#include <tvrtrace/tvrtrace.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

struct CapturedLine {
    int level;
    std::string zone;
    std::string line;
};

// Resets the library to its defaults and records every written line.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tvrTraceClose();
        tvrTraceSetLevel(0);
        tvrTraceSetTimeFormat(TRACE_TIME_NONE);
        tvrTraceSetCaptureHandler(&TraceTest::record, this);
    }
    void TearDown() override
    {
        tvrTraceSetCaptureHandler(nullptr, nullptr);
        tvrTraceClose();
    }

    std::vector<CapturedLine> lines;

private:
    static void record(int level, const char* zone, const char* line, void* ud)
    {
        static_cast<TraceTest*>(ud)->lines.push_back({level, zone, line});
    }
};

// Runs fn with the stream's descriptor on a terminal (a pseudo-terminal in
// raw mode, so bytes arrive as written) and returns what the terminal got.
template <typename Fn>
std::string onTerminal(FILE* stream, Fn fn)
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return {};
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    int fd = fileno(stream);
    fflush(stream);
    int saved = dup(fd);
    dup2(slave, fd);
    close(slave);
    fn();
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    // With the last descriptor of the terminal closed, the master reads what
    // is left, then fails with EIO.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    close(master);
    return out;
}
