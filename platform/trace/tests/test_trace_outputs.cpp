// Where lines go: stdout, stderr, the trace file and syslog.
#include "capture.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Binary, so captured bytes compare exactly.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs fn with the standard stream's descriptor pointed at a file and
// returns what was written there.
template <typename Fn>
std::string grab(FILE* stream, Fn fn)
{
    // Flushes before redirecting so output already buffered is not captured, and flushes again
    // before restoring so everything fn buffered lands in the temporary file.
    int fd = fileno(stream);
    fflush(stream);
    char path[] = "/tmp/grabXXXXXX";
    int tmp = mkstemp(path);
    int saved = dup(fd);
    dup2(tmp, fd);
    fn();
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    close(tmp);
    std::string out = readFile(path);
    unlink(path);
    return out;
}

// The tests run with a private /tmp; they still leave nothing behind.
class Outputs : public TraceTest {
protected:
    // Clears leftovers first, because file tests append and compare whole contents.
    void SetUp() override
    {
        TraceTest::SetUp();
        removeFiles();
    }
    void TearDown() override
    {
        TraceTest::TearDown();
        removeFiles();
    }
    static void removeFiles()
    {
        // Every path the tests create or plant, including the link target and the foreign file.
        for (const char* f : {"/tmp/types.trace", "/tmp/dmbus_dump.trace", "/tmp/tvrtrace.trace",
                              "/tmp/linked.trace", "/tmp/elsewhere", "/tmp/foreign.trace",
                              "/tmp/timed.trace", "/tmp/std.trace"})
            unlink(f);
    }
};

TEST_F(Outputs, TypeFollowsOpenAndCloseFallsBackToStderr)
{
    // No open has happened yet, so the type reads stderr.
    EXPECT_EQ(tvrTraceType(), TRACE_TYPE_STDERR);
    for (tvr_trace_type t : {TRACE_TYPE_SYSLOG, TRACE_TYPE_STDOUT, TRACE_TYPE_STDERR, TRACE_TYPE_FILE}) {
        ASSERT_TRUE(tvrTraceOpen("types", t));
        EXPECT_EQ(tvrTraceType(), t);
    }
    tvrTraceClose();
    EXPECT_EQ(tvrTraceType(), TRACE_TYPE_STDERR);
    // 7 names no type, so the open fails and the current type is left as it is.
    EXPECT_FALSE(tvrTraceOpen("types", static_cast<tvr_trace_type>(7)));
    EXPECT_EQ(tvrTraceType(), TRACE_TYPE_STDERR);
}

TEST_F(Outputs, StdoutAndStderrGetTheLineAndANewline)
{
    std::string out = grab(stdout, [] {
        ASSERT_TRUE(tvrTraceOpen("std", TRACE_TYPE_STDOUT));
        // Surrounding printf lines show that the trace line goes through the same buffered stream,
        // in order.
        printf("before\n");
        tvrTrace(TRACE_LEVEL_FATAL_ERROR, "one %d", 1);
        printf("after\n");
        // Absent from the expected text: at the level in force here, the error line is filtered
        // out.
        tvrTrace(TRACE_LEVEL_ERROR, "filtered");
    });
    EXPECT_EQ(out, "before\none 1\nafter\n");

    std::string err = grab(stderr, [] {
        ASSERT_TRUE(tvrTraceOpen("std", TRACE_TYPE_STDERR));
        TRACE_FATAL("bye");
    });
    // The macro's header, indented and marked; the caller's location follows "(".
    const std::string head = "        - [X]bye - (";
    EXPECT_EQ(err.substr(0, head.size()), head);
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// Colours follow the stream the open found: a terminal gets them, and a
// trace opened again after the stream went elsewhere does not.
TEST_F(Outputs, ColoursOnlyWhereTheStreamIsATerminal)
{
    // The same header as the plain one, with escape sequences around each part.
    const std::string coloured = "\033[34m       \033[0m - \033[31m[X]\033[0m\033[1mbye\033[0m - \033[36m(";
    std::string term = onTerminal(stderr, [] {
        ASSERT_TRUE(tvrTraceOpen("std", TRACE_TYPE_STDERR));
        TRACE_FATAL("bye");
        // A bare tvrTrace call carries no header even when colours are on, so "bare" appears alone
        // before the next coloured header.
        tvrTrace(TRACE_LEVEL_FATAL_ERROR, "bare");
        tvrTraceClose();
        TRACE_FATAL("bye");  // unopened: stderr, still the terminal
    });
    EXPECT_EQ(term.substr(0, coloured.size()), coloured) << term;
    EXPECT_NE(term.find("\nbare\n" + coloured), std::string::npos) << term;

    std::string out = onTerminal(stdout, [] {
        ASSERT_TRUE(tvrTraceOpen("std", TRACE_TYPE_STDOUT));
        TRACE_FATAL("bye");
    });
    EXPECT_EQ(out.substr(0, coloured.size()), coloured) << out;
    // The stream is now a file, yet the colours decided at the open still apply.
    std::string after = grab(stdout, [] { TRACE_FATAL("bye"); });
    EXPECT_EQ(after.substr(0, coloured.size()), coloured) << "a trace keeps what its open found";
    // Opening again checks the stream anew and finds a file, so no colours.
    after = grab(stdout, [] {
        ASSERT_TRUE(tvrTraceOpen("std", TRACE_TYPE_STDOUT));
        TRACE_FATAL("bye");
    });
    // 20 is the length of the plain header up to "(": 8 spaces, "- ", "[X]", "bye", " - ", "(".
    EXPECT_EQ(after.substr(0, 20), "        - [X]bye - (") << after;

    // Syslog and the trace file never get them, whatever the terminal.
    std::string none = onTerminal(stderr, [] {
        for (tvr_trace_type t : {TRACE_TYPE_SYSLOG, TRACE_TYPE_FILE}) {
            ASSERT_TRUE(tvrTraceOpen("std", t));
            EXPECT_FALSE(tvrTraceColours()) << t;
        }
    });
    EXPECT_EQ(none, "");
}

TEST_F(Outputs, AskingForColoursLeavesErrnoAlone)
{
    // Closed, so the line goes to stderr and the colour check runs with errno set.
    std::string err = grab(stderr, [] {
        tvrTraceClose();
        errno = ENOENT;
        TRACE_FATAL("%m");
        EXPECT_EQ(errno, ENOENT);
    });
    // 13 is the length of "        - [X]"; the header must be followed by the ENOENT message that
    // %m expands to.
    EXPECT_EQ(err.substr(0, 13 + strlen(strerror(ENOENT))), std::string("        - [X]") + strerror(ENOENT));
}

TEST_F(Outputs, UnopenedTraceWritesToStderr)
{
    std::string err = grab(stderr, [] { tvrTrace(TRACE_LEVEL_FATAL_ERROR, "early"); });
    EXPECT_EQ(err, "early\n");
}

TEST_F(Outputs, FileIsNamedAfterTheIdentsLastElementAndAppended)
{
    ASSERT_TRUE(tvrTraceOpen("/usr/bin/dmbus_dump", TRACE_TYPE_FILE));
    // On the same line as the macro, so __LINE__ matches the location that the header records.
    TRACE_FATAL("first"); int line = __LINE__;
    tvrTraceClose();
    // A different path with the same last element reaches the same file, which is appended to, not
    // truncated.
    ASSERT_TRUE(tvrTraceOpen("./dmbus_dump", TRACE_TYPE_FILE));
    tvrTrace(TRACE_LEVEL_FATAL_ERROR, "second");
    tvrTraceClose();
    std::string text = readFile("/tmp/dmbus_dump.trace");
    EXPECT_EQ(text, "        - [X]first - (TestBody@test_trace_outputs.cpp:" + std::to_string(line) +
                        ")\nsecond\n");
    struct stat st;
    ASSERT_EQ(stat("/tmp/dmbus_dump.trace", &st), 0);
    // The trace file is private to its owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // None of these three idents has a usable last element, so each falls back to tvrtrace.trace,
    // giving three lines in one file.
    for (const char* ident : {"", "/", ".."}) {
        ASSERT_TRUE(tvrTraceOpen(ident, TRACE_TYPE_FILE)) << ident;
        tvrTrace(TRACE_LEVEL_FATAL_ERROR, "anon");
        tvrTraceClose();
    }
    EXPECT_EQ(readFile("/tmp/tvrtrace.trace"), "anon\nanon\nanon\n");
}

TEST_F(Outputs, FileRefusesLinksAndOtherUsersFiles)
{
    ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/linked.trace"), 0);
    EXPECT_FALSE(tvrTraceOpen("linked", TRACE_TYPE_FILE));
    EXPECT_EQ(tvrTraceType(), TRACE_TYPE_STDERR);
    // The link's target was never created, so the link was not followed.
    EXPECT_NE(access("/tmp/elsewhere", F_OK), 0);

    int fd = open("/tmp/foreign.trace", O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(fd, 0);
    // Must succeed, so this test needs the right to give a file to another uid.
    ASSERT_EQ(fchown(fd, geteuid() + 1, getegid()), 0);
    close(fd);
    EXPECT_FALSE(tvrTraceOpen("foreign", TRACE_TYPE_FILE));
    EXPECT_EQ(tvrTraceType(), TRACE_TYPE_STDERR);
}

TEST_F(Outputs, AppSecondsPrefixGoesBeforeTheLineButNotToCapture)
{
    ASSERT_TRUE(tvrTraceOpen("timed", TRACE_TYPE_FILE));
    tvrTraceSetTimeFormat(TRACE_TIME_APP_SECONDS);
    tvrTrace(TRACE_LEVEL_FATAL_ERROR, "stamped");
    tvrTraceSetTimeFormat(42);  // unknown: keeps the current format
    tvrTrace(TRACE_LEVEL_FATAL_ERROR, "again");
    tvrTraceSetTimeFormat(TRACE_TIME_NONE);
    tvrTrace(TRACE_LEVEL_FATAL_ERROR, "bare");
    tvrTraceClose();
    std::string text = readFile("/tmp/timed.trace");
    // The seconds counted since the start are 0 because the test runs in under a second; three
    // decimals follow.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[    0\.\d{3}\] stamped\n\[    0\.\d{3}\] again\nbare\n)")))
        << text;
    ASSERT_EQ(lines.size(), 3u);
    // The fixture's capture holds the line without the time prefix.
    EXPECT_EQ(lines[0].line, "stamped");
}

TEST_F(Outputs, SyslogTakesEveryLevel)
{
    for (const char* ident : {"syslog-test", ""}) {
        ASSERT_TRUE(tvrTraceOpen(ident, TRACE_TYPE_SYSLOG));
        // Opens the filter to 1000 so that every listed level passes.
        tvrTraceSetLevel(1000);
        for (int level : {0, 100, 200, 300, 350, 400, 500, 1000})
            EXPECT_EQ(tvrTrace(level, "level %d", level), 1);
        tvrTraceClose();
    }
    // Two idents times eight levels gives 16; an empty ident is accepted too.
    EXPECT_EQ(lines.size(), 16u);
}

}  // namespace
