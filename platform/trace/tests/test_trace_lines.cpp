// Exact layout of the lines the call-site macros build.
#include "capture.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <string>

namespace {

// The macro and __LINE__ share one source line, so the returned number is the line that the trace
// reports.
int emitFatal() { TRACE_FATAL("n=%d %s", 7, "x"); return __LINE__; }
int emitError() { TRACE_ERROR("n=%d %s", 7, "x"); return __LINE__; }
int emitWarning() { TRACE_WARNING("n=%d %s", 7, "x"); return __LINE__; }
int emitNotice() { TRACE_NOTICE("n=%d %s", 7, "x"); return __LINE__; }
int emitAppInfo() { TRACE_APP_INFO("n=%d %s", 7, "x"); return __LINE__; }
int emitInfo() { TRACE_INFO("n=%d %s", 7, "x"); return __LINE__; }
int emitZoneError() { TRACEZ_ERROR("http-message", "n=%d %s", 7, "x"); return __LINE__; }
int emitZoneInfo() { TRACEZ_INFO("json", "n=%d %s", 7, "x"); return __LINE__; }
int emitNoArgs() { TRACE_ERROR("plain text"); return __LINE__; }

// This row describes one expected line: zone holds the printed zone field, for example
// "http-message" becomes "http-me", "json" becomes "json   " and the unnamed zone becomes seven
// spaces.
struct Row {
    int (*emit)();
    const char* func;
    int level;
    const char* zone;   // as printed: cut and padded to seven
    const char* plain;  // level part without colours
    const char* coloured;
    const char* text;
};

// Every coloured level part ends with a reset followed by bold, so the message text is bold until
// colouredLine closes it. Only APP_INFO has no colour code before its marker.
const Row rows[] = {
    {emitFatal, "emitFatal", TRACE_LEVEL_FATAL_ERROR, "       ", "[X]",
     "\033[31m[X]\033[0m\033[1m", "n=7 x"},
    {emitError, "emitError", TRACE_LEVEL_ERROR, "       ", "[x]",
     "\033[31;1m[x]\033[0m\033[1m", "n=7 x"},
    {emitWarning, "emitWarning", TRACE_LEVEL_WARNING, "       ", "[!]",
     "\033[33;1m[!]\033[0m\033[1m", "n=7 x"},
    {emitNotice, "emitNotice", TRACE_LEVEL_NOTICE, "       ", "[n]",
     "\033[32;1m[n]\033[0m\033[1m", "n=7 x"},
    {emitAppInfo, "emitAppInfo", TRACE_LEVEL_APP_INFO, "       ", "[a]",
     "[a]\033[0m\033[1m", "n=7 x"},
    {emitInfo, "emitInfo", TRACE_LEVEL_INFO, "       ", "[i]", "\033[32m[i]\033[0m\033[1m",
     "n=7 x"},
    {emitZoneError, "emitZoneError", TRACE_LEVEL_ERROR, "http-me", "[x]",
     "\033[31;1m[x]\033[0m\033[1m", "n=7 x"},
    {emitZoneInfo, "emitZoneInfo", TRACE_LEVEL_INFO, "json   ", "[i]",
     "\033[32m[i]\033[0m\033[1m", "n=7 x"},
    {emitNoArgs, "emitNoArgs", TRACE_LEVEL_ERROR, "       ", "[x]",
     "\033[31;1m[x]\033[0m\033[1m", "plain text"},
};

std::string plainLine(const Row& r, int line)
{
    return std::string(r.zone) + " - " + r.plain + r.text + " - (" + r.func +
           "@test_trace_lines.cpp:" + std::to_string(line) + ")";
}

// The zone is blue (34), the location is cyan (36), and each part is closed with a reset.
std::string colouredLine(const Row& r, int line)
{
    return "\033[34m" + std::string(r.zone) + "\033[0m - " + r.coloured + r.text +
           "\033[0m - \033[36m(" + r.func + "@test_trace_lines.cpp:" + std::to_string(line) +
           ")\033[0m";
}

// This is declared early because WithoutColoursOnStdoutAndStderrElsewhere uses it before its
// definition.
int unnamedEnterLeave(int& leaveLine);

class Lines : public TraceTest {};

TEST_F(Lines, WithoutColoursOnSyslogAndFile)
{
    // The trace file is opened for appending, so a file left by an earlier run would add its lines
    // to the comparison.
    unlink("/tmp/lines.trace");
    for (tvr_trace_type type : {TRACE_TYPE_SYSLOG, TRACE_TYPE_FILE}) {
        ASSERT_TRUE(tvrTraceOpen("lines", type));
        tvrTraceSetLevel(TRACE_LEVEL_CALLSTACK);
        // The zone is set to INFO, which still admits the ERROR and INFO rows that use it; "json"
        // is never added, so it follows the global CALLSTACK threshold.
        tvrTraceAddZone(TRACE_LEVEL_INFO, "http-message");
        std::string expected;
        for (const Row& r : rows) {
            lines.clear();
            int line = r.emit();
            ASSERT_EQ(lines.size(), 1u) << r.func;
            EXPECT_EQ(lines[0].line, plainLine(r, line)) << r.func;
            EXPECT_EQ(lines[0].level, r.level);
            expected += plainLine(r, line) + "\n";
        }
        tvrTraceClose();
        if (type == TRACE_TYPE_FILE) {
            // The file is read only after tvrTraceClose, so every line has already gone through
            // write() and the descriptor is closed.
            std::ifstream in("/tmp/lines.trace", std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_EQ(text.str(), expected);
        }
    }
    unlink("/tmp/lines.trace");
}

TEST_F(Lines, WithColoursOnStdoutAndStderrAtATerminal)
{
    for (tvr_trace_type type : {TRACE_TYPE_STDOUT, TRACE_TYPE_STDERR}) {
        std::string expected;
        std::string got = onTerminal(type == TRACE_TYPE_STDOUT ? stdout : stderr, [&] {
            // tvrTraceOpen decides about colours with isatty, so it must run inside fn, while the
            // stream's descriptor points at the pseudo-terminal.
            ASSERT_TRUE(tvrTraceOpen("lines", type));
            EXPECT_TRUE(tvrTraceColours());
            tvrTraceSetLevel(TRACE_LEVEL_CALLSTACK);
            tvrTraceAddZone(TRACE_LEVEL_INFO, "http-message");
            for (const Row& r : rows) {
                lines.clear();
                int line = r.emit();
                ASSERT_EQ(lines.size(), 1u) << r.func;
                EXPECT_EQ(lines[0].line, colouredLine(r, line)) << r.func;
                expected += colouredLine(r, line) + "\n";
            }
            tvrTraceClose();
        });
        // The terminal received exactly the captured coloured lines, each followed by "\n".
        EXPECT_EQ(got, expected) << type;
    }
}

// A pipe or a file behind stdout or stderr gets the same line as syslog,
// byte for byte.
TEST_F(Lines, WithoutColoursOnStdoutAndStderrElsewhere)
{
    for (tvr_trace_type type : {TRACE_TYPE_STDOUT, TRACE_TYPE_STDERR}) {
        FILE* stream = type == TRACE_TYPE_STDOUT ? stdout : stderr;
        char path[] = "/tmp/linesXXXXXX";
        int file = mkstemp(path);
        ASSERT_GE(file, 0);
        // The flush keeps output buffered before this point from landing in the temporary file.
        fflush(stream);
        int saved = dup(fileno(stream));
        dup2(file, fileno(stream));
        // The open happens after dup2, so showsColours sees a regular file and colours stay off.
        ASSERT_TRUE(tvrTraceOpen("lines", type));
        EXPECT_FALSE(tvrTraceColours());
        tvrTraceSetLevel(TRACE_LEVEL_CALLSTACK);
        tvrTraceAddZone(TRACE_LEVEL_INFO, "http-message");
        std::string expected;
        for (const Row& r : rows) {
            lines.clear();
            int line = r.emit();
            ASSERT_EQ(lines.size(), 1u) << r.func;
            EXPECT_EQ(lines[0].line, plainLine(r, line)) << r.func;
            expected += plainLine(r, line) + "\n";
        }
        int leave = 0;
        int enter = unnamedEnterLeave(leave);
        // The unnamed zone's seven spaces plus " - " give eight spaces before the dash. Enter and
        // leave markers carry no level bracket.
        expected += "        - >>>>>>>>>> - (unnamedEnterLeave@test_trace_lines.cpp:" + std::to_string(enter) +
                    ")\n        - <<<<<<<<<< - (unnamedEnterLeave@test_trace_lines.cpp:" +
                    std::to_string(leave) + ")\n";
        tvrTraceClose();
        fflush(stream);
        dup2(saved, fileno(stream));
        close(saved);
        close(file);
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        unlink(path);
        EXPECT_EQ(text.str(), expected) << type;
    }
}

int enterLeave(const char* zone, int& leaveLine)
{
    // __LINE__ is on the same source line as the macro, which reports that line.
    TRACEZ_ENTER(zone); int enter = __LINE__;
    TRACEZ_LEAVE(zone); leaveLine = __LINE__;
    return enter;
}

int unnamedEnterLeave(int& leaveLine)
{
    TRACE_ENTER(); int enter = __LINE__;
    TRACE_LEAVE(); leaveLine = __LINE__;
    return enter;
}

TEST_F(Lines, CallStackLines)
{
    ASSERT_TRUE(tvrTraceOpen("stack", TRACE_TYPE_SYSLOG));
    tvrTraceSetLevel(TRACE_LEVEL_CALLSTACK);
    int leave = 0;
    int enter = enterLeave("dmbus_jsonvp", leave);
    ASSERT_EQ(lines.size(), 2u);
    // "dmbus_jsonvp" is cut to seven characters in the line, while the handler gets the full zone
    // name.
    EXPECT_EQ(lines[0].line,
              "dmbus_j - >>>>>>>>>> - (enterLeave@test_trace_lines.cpp:" + std::to_string(enter) + ")");
    EXPECT_EQ(lines[1].line,
              "dmbus_j - <<<<<<<<<< - (enterLeave@test_trace_lines.cpp:" + std::to_string(leave) + ")");
    EXPECT_EQ(lines[0].level, TRACE_LEVEL_CALLSTACK);
    EXPECT_EQ(lines[0].zone, "dmbus_jsonvp");

    tvrTraceClose();
    // Only the captured lines matter here; the terminal's output is discarded. The open runs
    // inside fn so that colours are on.
    onTerminal(stderr, [&] {
        ASSERT_TRUE(tvrTraceOpen("stack", TRACE_TYPE_STDERR));
        tvrTraceSetLevel(TRACE_LEVEL_CALLSTACK);
        lines.clear();
        enter = unnamedEnterLeave(leave);
        tvrTraceClose();
    });
    ASSERT_EQ(lines.size(), 2u);
    // Call stack markers get no colour of their own, only the reset that follows them.
    EXPECT_EQ(lines[0].line, "\033[34m       \033[0m - >>>>>>>>>>\033[0m - \033[36m(unnamedEnterLeave@"
                             "test_trace_lines.cpp:" + std::to_string(enter) + ")\033[0m");
    EXPECT_EQ(lines[1].line, "\033[34m       \033[0m - <<<<<<<<<<\033[0m - \033[36m(unnamedEnterLeave@"
                             "test_trace_lines.cpp:" + std::to_string(leave) + ")\033[0m");
    EXPECT_EQ(lines[1].zone, "");
}

TEST_F(Lines, CallStackNeedsLevel500)
{
    // INFO is 400, below the level 500 that enter and leave lines use, so none pass.
    tvrTraceSetLevel(TRACE_LEVEL_INFO);
    int leave = 0;
    unnamedEnterLeave(leave);
    EXPECT_TRUE(lines.empty());
}

TEST_F(Lines, PercentMShowsErrnoAndLeavesItAlone)
{
    ASSERT_TRUE(tvrTraceOpen("errno", TRACE_TYPE_SYSLOG));
    tvrTraceSetLevel(TRACE_LEVEL_ERROR);
    errno = ENOENT;
    // %m expands from the errno the caller set, and ErrnoKeeper restores errno afterwards, even
    // though the write path may change it.
    EXPECT_EQ(tvrTrace(TRACE_LEVEL_ERROR, "open: %m"), 1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].line, std::string("open: ") + strerror(ENOENT));

    // A line that is filtered out leaves errno too.
    errno = EAGAIN;
    // ErrnoKeeper is built before the filter check, so the filtered path restores errno too.
    EXPECT_EQ(tvrTrace(TRACE_LEVEL_INFO, "dropped %m"), 0);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Lines, LongLinesAreWrittenWhole)
{
    ASSERT_TRUE(tvrTraceOpen("long", TRACE_TYPE_SYSLOG));
    tvrTraceSetLevel(TRACE_LEVEL_ERROR);
    // "<%s>" adds two characters, so a size of 510 already gives a 512-character line, the first
    // length that does not fit traceV's stack buffer with its terminator. Every size here takes
    // the second formatting pass.
    for (size_t size : {510u, 511u, 512u, 513u, 70000u}) {
        lines.clear();
        std::string text(size, 'q');
        EXPECT_EQ(tvrTraceZ(TRACE_LEVEL_ERROR, "z", "<%s>", text.c_str()), 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].line, "<" + text + ">");
    }
}

}  // namespace
