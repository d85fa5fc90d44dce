/*
 * Tests the shared command-line checks against tables of input and expected outcome: whole-number
 * and port parsing, address and directory checks, the one-line bad-value message, and how text is
 * escaped for display. The message tests capture standard error by pointing descriptor 2 at a
 * temporary file around each call and reading it back.
 */
#include "cmdline.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

struct NumberCase {
    const char* text;
    long long min, max;
    bool ok;
    // The expected value, compared only when ok holds.
    long long value;
};

TEST(Cmdline, NumbersAreReadWholeAndInRange)
{
    const NumberCase cases[] = {
        {"0", 0, 10, true, 0},
        {"10", 0, 10, true, 10},
        {"11", 0, 10, false, 0},
        {"-1", 0, 10, false, 0},
        {"-1", -1, 10, true, -1},
        {"-20", -20, 19, true, -20},
        {"+7", 0, 10, true, 7},
        {"", 0, 10, false, 0},
        {"abc", 0, 10, false, 0},
        {"5abc", 0, 10, false, 0},
        {"5 ", 0, 10, false, 0},
        {" 5", 0, 10, false, 0},
        {"0x10", 0, 100, false, 0},
        {"1.5", 0, 10, false, 0},
        {"99999999999999999999", 0, LLONG_MAX, false, 0},
        {"9223372036854775807", 0, LLONG_MAX, true, LLONG_MAX},
    };
    for (const auto& c : cases) {
        // A sentinel: a refused text must leave it untouched, showing out is written only on
        // success.
        long long v = -12345;
        EXPECT_EQ(cmdline_number(c.text, c.min, c.max, &v), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        } else {
            EXPECT_EQ(v, -12345) << "a refused value is not stored: " << c.text;
        }
    }
    // A null text is refused before the null out pointer could matter.
    EXPECT_FALSE(cmdline_number(nullptr, 0, 1, nullptr));
}

TEST(Cmdline, PortsAreOneTo65535AndZeroOnlyWhereItPicksOne)
{
    // "-1" and "+80" fail on cmdline_port's leading-digit check even where the range would allow
    // them; "0" passes only when zero is set.
    struct {
        const char* text;
        bool zero;
        bool ok;
    } cases[] = {
        {"1", false, true},      {"65535", false, true}, {"65536", false, false}, {"99999", false, false},
        {"0", false, false},     {"0", true, true},      {"-1", true, false},     {"+80", false, false},
        {"http", false, false},  {"80x", false, false},  {"", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cmdline_port(c.text, c.zero, nullptr), c.ok) << c.text << " zero=" << c.zero;
    uint16_t port = 0;
    ASSERT_TRUE(cmdline_port("8080", false, &port));
    EXPECT_EQ(port, 8080);
}

TEST(Cmdline, AddressesAreNumericOrResolvingNames)
{
    // "localhost" must resolve on the test host; the numeric forms pass through inet_pton without
    // a lookup.
    for (const char* good : {"127.0.0.1", "0.0.0.0", "::1", "::", "localhost"})
        EXPECT_TRUE(cmdline_address(good)) << good;
    for (const char* bad : {"", "999.1.1.1", "1.2.3", "1.2.3.4.5", "::g", "127.0.0.1:80"})
        EXPECT_FALSE(cmdline_address(bad)) << bad;
}

TEST(Cmdline, DirectoriesAndTheDirectoryOfAFileToBe)
{
    EXPECT_TRUE(cmdline_directory("/"));
    EXPECT_FALSE(cmdline_directory("/nonexistent-dir-of-a-test"));
    EXPECT_FALSE(cmdline_directory("/proc/self/status")); // a file
    EXPECT_FALSE(cmdline_directory(""));
    EXPECT_TRUE(cmdline_parentDirectory("/tmp/a.sock"));
    // The parent trims to "/" itself rather than to an empty path.
    EXPECT_TRUE(cmdline_parentDirectory("/a.sock"));
    // With no slash the working directory "." is checked.
    EXPECT_TRUE(cmdline_parentDirectory("a.sock")); // the working directory
    EXPECT_FALSE(cmdline_parentDirectory("/nonexistent-dir-of-a-test/a.sock"));
    // stat fails here because the parent is a file, so the path holds no directory.
    EXPECT_FALSE(cmdline_parentDirectory("/proc/self/status/a.sock"));
}

std::string stderrOf(void (*say)())
{
    char path[] = "/tmp/cmdline-stderr-XXXXXX";
    int fd = mkstemp(path);
    // Flushed first so earlier buffered output goes to the real standard error, not into the file.
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    say();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buf[256];
    // The writes left the shared offset at the end, so it is rewound before reading.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(fd);
    unlink(path);
    return out;
}

TEST(Cmdline, ABadValueIsOneLineNamingTheOptionWithControlsEscaped)
{
    EXPECT_EQ(stderrOf([] { cmdline_badValue("prog", "-P", "99999", "a port from 1 to 65535"); }),
              "prog: invalid value '99999' for -P: a port from 1 to 65535\n");
    // The newline and ESC are escaped; "[2J" is printable and passes as it is.
    EXPECT_EQ(stderrOf([] { cmdline_badValue("prog", "-n", "a\nb\x1b[2J", "x"); }),
              "prog: invalid value 'a\\nb\\x1B[2J' for -n: x\n");
    EXPECT_EQ(stderrOf([] { cmdline_complain("prog", "cannot %s: %d", "start", 7); }), "prog: cannot start: 7\n");
}

// Every program shows bus text one way: controls and bytes of no valid
// UTF-8 character escaped, upper case, the rest as it is.
TEST(Cmdline, TextIsShownWithEveryNonPrintableByteEscapedOneWay)
{
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"tab\tkept", "tab\tkept"},
        {"a\nb\rc", "a\\nb\\rc"},
        {"\x1b[2J\x7f\x01", "\\x1B[2J\\x7F\\x01"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e"},
        {"\xff\xfe", "\\xFF\\xFE"},
        {"\xc2\x9b" "1m", "\\xC2\\x9B" "1m"},             // C1 CSI
        {"\xc0\x80", "\\xC0\\x80"},                     // overlong
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},             // surrogate
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},     // past U+10FFFF
        {"end \xe2\x82", "end \\xE2\\x82"},               // cut short
        {"\x80" "abc", "\\x80" "abc"},                     // stray continuation
    };
    for (const Case& c : cases) {
        std::string out;
        cmdline_showText(
            c.text, [](const char* b, size_t n, void* arg) { static_cast<std::string*>(arg)->append(b, n); }, &out);
        EXPECT_EQ(out, c.shown) << c.text;
    }
    std::string none = "x";
    // A null text never calls put, so the string keeps its "x".
    cmdline_showText(nullptr, [](const char*, size_t, void* arg) { static_cast<std::string*>(arg)->clear(); }, &none);
    EXPECT_EQ(none, "x");
}

} // namespace
