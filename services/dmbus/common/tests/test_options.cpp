/*
 * Checks the option handling the daemons share, through its public calls. daemon_commonOption is
 * applied one option at a time to a host record and to a bridge record. It changes the record,
 * refuses a bad value with one stderr line, or hands the letter back. daemon_getopt with
 * daemon_optionElement finds the element holding the argument marker, and daemon_passOnArguments
 * yields what follows it. daemon_parseArguments runs the whole loop with a daemon's own-option and
 * help callbacks.
 */
#include <dmbus_daemon/daemon.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <getopt.h>

#include <algorithm>
#include <climits>
#include <ostream>
#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace {

// The defaults are the starting state each table row is compared against, e.g. name "host"
// wherever no -n is given.
struct HostRecord {
    uint32_t trace_level = 0;
    tvr_trace_type trace_output = TRACE_TYPE_SYSLOG;
    const char* name = "host";
    bool foreground = false;
    int priority = 0;
};

/* The bridge keeps its priority unsigned. */
struct BridgeRecord {
    uint32_t trace_level = 0;
    tvr_trace_type trace_output = TRACE_TYPE_SYSLOG;
    const char* name = "bridge";
    bool foreground = false;
    uint32_t priority = 0;
};

struct Opt {
    int opt;
    const char* arg;
};

// One table row: the options fed in order, then the record's expected level, output, foreground,
// name and priority.
struct OptionCase {
    std::vector<Opt> options;
    uint32_t level;
    tvr_trace_type output;
    bool foreground;
    std::string name;
    int priority;
};

// Lets gtest show a row as its command line, e.g. "-v 25 -v " for the second row.
void PrintTo(const OptionCase& c, std::ostream* os)
{
    for (const Opt& o : c.options) {
        *os << '-' << static_cast<char>(o.opt) << (o.arg ? std::string(" ") + o.arg : "") << ' ';
    }
}

class CommonOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(CommonOptions, AppliedInCommandLineOrder)
{
    const OptionCase& c = GetParam();
    HostRecord rec;
    // Every option in a row must be handled, and the row's result shows that a later option
    // overrides an earlier one.
    for (const Opt& o : c.options) {
        EXPECT_EQ(daemon_option_handled, daemon_commonOption(rec, o.opt, o.arg));
    }
    EXPECT_EQ(c.level, rec.trace_level);
    EXPECT_EQ(c.output, rec.trace_output);
    EXPECT_EQ(c.foreground, rec.foreground);
    EXPECT_EQ(c.name, rec.name);
    EXPECT_EQ(c.priority, rec.priority);
}

// Rows read: a bare -v adds 100, so two give 200 and "25" then a bare -v gives 125. -f sets
// foreground and stdout output and ignores any value. -o syslog or stdout picks the output, and
// whichever of -o and -f comes last wins. -o stderr is handled but leaves the output as it was.
// The last -n or -p wins, and -n may set an empty name.
INSTANTIATE_TEST_SUITE_P(
    Table, CommonOptions,
    ::testing::Values(
        OptionCase{{{'v', nullptr}, {'v', nullptr}}, 200, TRACE_TYPE_SYSLOG, false, "host", 0},
        OptionCase{{{'v', "25"}, {'v', nullptr}}, 125, TRACE_TYPE_SYSLOG, false, "host", 0},
        OptionCase{{{'f', nullptr}}, 0, TRACE_TYPE_STDOUT, true, "host", 0},
        OptionCase{{{'f', "ignored"}}, 0, TRACE_TYPE_STDOUT, true, "host", 0},
        OptionCase{{{'f', nullptr}, {'o', "syslog"}}, 0, TRACE_TYPE_SYSLOG, true, "host", 0},
        OptionCase{{{'o', "syslog"}, {'f', nullptr}}, 0, TRACE_TYPE_STDOUT, true, "host", 0},
        OptionCase{{{'o', "stderr"}}, 0, TRACE_TYPE_SYSLOG, false, "host", 0},
        OptionCase{{{'f', nullptr}, {'o', "stderr"}}, 0, TRACE_TYPE_STDOUT, true, "host", 0},
        OptionCase{{{'o', "stdout"}}, 0, TRACE_TYPE_STDOUT, false, "host", 0},
        OptionCase{{{'n', ""}}, 0, TRACE_TYPE_SYSLOG, false, "", 0},
        OptionCase{{{'n', "a"}, {'n', "b"}}, 0, TRACE_TYPE_SYSLOG, false, "b", 0},
        OptionCase{{{'p', "7"}}, 0, TRACE_TYPE_SYSLOG, false, "host", 7},
        OptionCase{{{'p', "-5"}}, 0, TRACE_TYPE_SYSLOG, false, "host", -5},
        OptionCase{{{'p', "-20"}, {'p', "19"}}, 0, TRACE_TYPE_SYSLOG, false, "host", 19},
        OptionCase{{{'v', "0"}, {'v', "2147483647"}}, 2147483647, TRACE_TYPE_SYSLOG, false, "host", 0}));

/* A value the option cannot take leaves the record as it was and says so
 * in one line naming the option. */
TEST(CommonOptionsOther, BadValuesAreRefusedWithOneLine)
{
    // Each value is just outside what its option takes: -v wants a whole decimal from 0 to
    // 2147483647, -p one from -20 to 19. Trailing text or a space, an empty value and one past
    // either bound are refused.
    const Opt bad[] = {{'v', "abc"}, {'v', "12abc"}, {'v', "-1"},  {'v', ""},   {'v', "2147483648"},
                       {'p', "x"},   {'p', "20"},    {'p', "-21"}, {'p', "1 "}, {'p', ""}};
    for (const Opt& o : bad) {
        HostRecord rec;
        testing::internal::CaptureStderr();
        // The fourth argument is the program name that starts the error line.
        EXPECT_EQ(daemon_option_refused, daemon_commonOption(rec, o.opt, o.arg, "prog")) << o.arg;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(0u, rec.trace_level);
        EXPECT_EQ(0, rec.priority);
        // The message names -v by its long form but -p by its letter.
        std::string option = o.opt == 'v' ? "--verbose" : "-p";
        EXPECT_THAT(err, ::testing::StartsWith("prog: invalid value '" + std::string(o.arg) + "' for " + option + ": "));
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    }
}

TEST(CommonOptionsOther, ArgsStopsAndOthersAreTheDaemons)
{
    HostRecord rec;
    // 'a' marks where the pass-on arguments start and gets its own result; letters the common code
    // does not know, with a value or without, are left to the daemon.
    EXPECT_EQ(daemon_option_args, daemon_commonOption(rec, 'a', nullptr));
    EXPECT_EQ(daemon_option_unhandled, daemon_commonOption(rec, 'h', nullptr));
    EXPECT_EQ(daemon_option_unhandled, daemon_commonOption(rec, '?', nullptr));
    EXPECT_EQ(daemon_option_unhandled, daemon_commonOption(rec, 'F', "x"));
}

TEST(CommonOptionsOther, UnsignedPriorityRecord)
{
    BridgeRecord rec;
    // The same call takes a record whose priority is uint32_t.
    EXPECT_EQ(daemon_option_handled, daemon_commonOption(rec, 'p', "3"));
    EXPECT_EQ(3u, rec.priority);
}

TEST(Decimal, ReadsLikeAtoiWithoutOverflow)
{
    // Like atoi, it skips leading spaces, stops at the first non-digit and gives 0 for empty or
    // null text; values past the int range clamp to INT_MAX or INT_MIN instead of overflowing.
    EXPECT_EQ(12, daemon_decimal("12abc"));
    EXPECT_EQ(0, daemon_decimal("abc"));
    EXPECT_EQ(0, daemon_decimal(""));
    EXPECT_EQ(0, daemon_decimal(nullptr));
    EXPECT_EQ(7, daemon_decimal("  7"));
    EXPECT_EQ(-3, daemon_decimal("-3"));
    EXPECT_EQ(INT_MAX, daemon_decimal("99999999999999"));
    EXPECT_EQ(INT_MIN, daemon_decimal("-99999999999999"));
}

/* ---- pass-on arguments found from the option getopt returned ---- */

const struct option kLong[] = {
    {"name", required_argument, nullptr, 'n'},
    {"verbose", required_argument, nullptr, 'v'},
    {"forground", required_argument, nullptr, 'f'},
    {"args", no_argument, nullptr, 'a'},
    {nullptr, 0, nullptr, 0},
};

struct Captured {
    std::vector<std::string> lines;
};

// The last argument is the Captured passed when the handler was installed.
void capture(int, const char*, const char* line, void* data)
{
    static_cast<Captured*>(data)->lines.emplace_back(line);
}

// passed is what daemon_passOnArguments should return; traced says whether a pass-on vector and
// its one trace line are expected at all.
struct PassOnCase {
    std::vector<std::string> args; /* after the program name */
    std::vector<std::string> passed;
    bool traced;
};

void PrintTo(const PassOnCase& c, std::ostream* os)
{
    for (const std::string& a : c.args) {
        *os << a << ' ';
    }
}

class PassOn : public ::testing::TestWithParam<PassOnCase> {};

TEST_P(PassOn, FromTheArgsOption)
{
    const PassOnCase& c = GetParam();
    std::vector<std::string> storage{"prog"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());

    int from = 0;
    // True on the first call only, as each parse over a new argv does here.
    bool restart = true;
    int opt;
    while ((opt = daemon_getopt(argc, const_cast<const char**>(argv.data()), "fn:a", kLong, restart)) != -1) {
        restart = false;
        if (opt == 'a') {
            // The argv index of the element the -a came from: in "-fa one" that is 1, the cluster.
            // It stays 0 when getopt never returns 'a', as when -n takes "-a" as its value or "--"
            // ends the options.
            from = daemon_optionElement();
            break;
        }
    }

    Captured cap;
    tvrTraceSetLevel(TRACE_LEVEL_INFO);
    tvrTraceSetCaptureHandler(capture, &cap);
    char** vec = nullptr;
    // Returns how many arguments follow the marker and points vec at them. Per the rows, a marker
    // inside a cluster and an abbreviated "--ar" pass nothing. From such an element a later
    // standalone -a is still found: "-fa one -a two" passes "two".
    int count = daemon_passOnArguments(argc, argv.data(), from, &vec);
    tvrTraceSetCaptureHandler(nullptr, nullptr);

    ASSERT_EQ(static_cast<int>(c.passed.size()), count);
    // Otherwise vec stays null and nothing is traced, even when from is 1 for a cluster.
    if (from > 0 && c.traced) {
        ASSERT_NE(nullptr, vec);
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(c.passed[i], vec[i]);
        }
        EXPECT_EQ(nullptr, vec[count]); /* ends at the vector's terminator */
        ASSERT_EQ(1u, cap.lines.size());
        std::string first = count > 0 ? c.passed[0] : "";
        // The traced index is argc minus count: for "-a one two", argc 4 and count 2 give index 2
        // ("one"); for "-f -a", count 0 gives index 3 and an empty name.
        EXPECT_THAT(cap.lines[0], HasSubstr("Plugin arguments start at index " +
                                            std::to_string(argc - count) + " (" + first + ")"));
    } else {
        EXPECT_EQ(nullptr, vec);
        EXPECT_TRUE(cap.lines.empty());
    }
}

// The first marker wins: in "--args x -a y" the later -a is passed on as an ordinary argument.
INSTANTIATE_TEST_SUITE_P(
    Table, PassOn,
    ::testing::Values(PassOnCase{{"-a", "one", "two"}, {"one", "two"}, true},
                      PassOnCase{{"-f", "-a"}, {}, true},
                      PassOnCase{{"-fa", "one"}, {}, false},
                      PassOnCase{{"-af", "one"}, {}, false},
                      PassOnCase{{"--args", "x", "-a", "y"}, {"x", "-a", "y"}, true},
                      PassOnCase{{"--ar", "x"}, {}, false},
                      PassOnCase{{"pos", "-a", "x"}, {"x"}, true},
                      PassOnCase{{"-fa", "one", "-a", "two"}, {"two"}, true},
                      PassOnCase{{"pos", "-af", "one", "-a", "two"}, {"two"}, true},
                      /* -n takes "-a" as its value: no marker at all. */
                      PassOnCase{{"-n", "-a", "x", "y"}, {}, false},
                      PassOnCase{{"--name=--args", "x"}, {}, false},
                      PassOnCase{{"--", "-a", "x"}, {}, false},
                      PassOnCase{{"-n", "x"}, {}, false}));

/* ---- the option loop ---- */

struct ParseRun {
    std::vector<std::string> own; /* "<letter>=<value>" per own option taken */
    // helps counts the help calls; helpName keeps the name the last one got.
    int helps = 0;
    const char* helpName = nullptr;
};
// Reset by parse before each run, because take_own and count_help take no context argument to
// record into.
ParseRun parse_run;

// The daemon's own-option callback takes only -I; "bad" is refused without a message, and the
// tests expect no help after it.
daemon_option_result take_own(int opt, char* arg)
{
    if (opt != 'I') {
        return daemon_option_unhandled;
    }
    if (std::string(arg) == "bad") {
        return daemon_option_refused; /* the daemon has said why */
    }
    parse_run.own.push_back(std::string(1, static_cast<char>(opt)) + "=" + arg);
    return daemon_option_handled;
}

void count_help(const char* appname)
{
    parse_run.helps++;
    parse_run.helpName = appname;
}

// Null-terminates argv and leaves the terminator out of argc. The option string adds -h, -o:, the
// own -I: and -F:, which nothing takes. Returns daemon_parseArguments' 0 or -1 and sets element to
// the marker's index.
int parse(std::vector<const char*> argv, HostRecord& rec, int& element)
{
    parse_run = ParseRun{};
    argv.push_back(nullptr);
    return daemon_parseArguments(rec, static_cast<int>(argv.size()) - 1, argv.data(), "hvfo:I:F:n:a", kLong,
                                 take_own, count_help, &element);
}

TEST(ParseArguments, SharedOwnAndArgs)
{
    HostRecord rec;
    int element = -1;
    // Options are taken in order up to -a at argv[6]; the -I after it never reaches take_own, and
    // one bare -v gives 100.
    EXPECT_EQ(0, parse({"prog", "-v", "-I", "sock", "-n", "x", "-a", "-I", "later"}, rec, element));
    EXPECT_EQ(100u, rec.trace_level);
    EXPECT_STREQ("x", rec.name);
    EXPECT_EQ(std::vector<std::string>{"I=sock"}, parse_run.own); /* nothing after -a */
    EXPECT_EQ(6, element);
    EXPECT_EQ(0, parse_run.helps);

    HostRecord plain;
    EXPECT_EQ(0, parse({"prog", "-f"}, plain, element));
    // Without a marker the element is 0.
    EXPECT_EQ(0, element);
    EXPECT_TRUE(plain.foreground);
}

TEST(ParseArguments, AnythingNotTakenPrintsTheHelpOnce)
{
    // -h and -F, which no callback takes, an unknown -x, and an -I missing its value each end the
    // parse with -1 and exactly one help, even when more options follow.
    for (std::vector<const char*> argv : {std::vector<const char*>{"prog", "-h", "-v"},
                                          {"prog", "-F", "x", "-v"},
                                          {"prog", "-x"},
                                          {"prog", "-v", "-I"}}) {
        HostRecord rec;
        int element = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, parse(argv, rec, element));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, parse_run.helps);
        EXPECT_STREQ("prog", parse_run.helpName);
        // The element is 0 after a failure too, not left at its -1.
        EXPECT_EQ(0, element);
    }
}

TEST(ParseArguments, ARefusedValueStopsWithoutTheHelp)
{
    // A refused value ends the parse at once: later options, like the -I after --verbose=abc, are
    // not taken, and no help is printed.
    for (std::vector<const char*> argv : {std::vector<const char*>{"prog", "-I", "bad", "-v"},
                                          {"prog", "--verbose=abc", "-I", "x"},
                                          {"prog", "-v", "--verbose=-3"}}) {
        HostRecord rec;
        int element = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, parse(argv, rec, element));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(0, parse_run.helps);
        EXPECT_TRUE(parse_run.own.empty());
        if (std::string(argv[1]) != "-I") { /* take_own says nothing */
            EXPECT_THAT(err, HasSubstr("prog: invalid value '")) << err;
        }
    }
}

TEST(OptionElement, ClusterAndSeparateOptions)
{
    const char* argv[] = {"prog", "-f", "-af", "--args", nullptr};
    // The element is the argv index holding the option just returned: both letters of "-af" report
    // 2, and --args reports 3.
    EXPECT_EQ('f', daemon_getopt(4, argv, "fa", kLong, true));
    EXPECT_EQ(1, daemon_optionElement());
    EXPECT_EQ('a', daemon_getopt(4, argv, "fa", kLong, false));
    EXPECT_EQ(2, daemon_optionElement()); /* still inside "-af" */
    EXPECT_EQ('f', daemon_getopt(4, argv, "fa", kLong, false));
    EXPECT_EQ(2, daemon_optionElement());
    EXPECT_EQ('a', daemon_getopt(4, argv, "fa", kLong, false));
    EXPECT_EQ(3, daemon_optionElement());
}

} // namespace
