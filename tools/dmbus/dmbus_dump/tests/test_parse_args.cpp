/*
 * Checks parse_arguments against a freshly initialized global appconfig. Flag letters set bits in
 * attributes or app_attributes, value options keep the last value given, and help, unknown options
 * or malformed values print the usage text, return 0 and set usage_status. The parse helper builds
 * a nullptr-terminated argv, captures both output streams and returns the result with argc, so a
 * result equal to argc means every argument was taken.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "parse_args.h"

namespace {

struct Parsed {
    int result;
    int argc;
    std::string out;
};

/* Runs the parser over a fresh record, with argv[0] "dmbus_dump". */
Parsed parse(std::vector<std::string> given)
{
    /* The record points into argv: the texts live until the next parse. */
    static std::vector<std::string> args;
    // Moving in the new vector frees the previous call's texts, so a test must read appconfig's
    // strings before parsing again.
    args = std::move(given);
    args.insert(args.begin(), "dmbus_dump");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    // argv ends with nullptr, as main's does.
    argv.push_back(nullptr);
    // Each parse starts from the defaults rather than from the previous test's settings.
    application_config_initialize(&appconfig);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = parse_arguments(static_cast<int>(args.size()), argv.data());
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Standard error is captured only to keep messages out of the test log; its text is dropped.
    testing::internal::GetCapturedStderr();
    return {result, static_cast<int>(args.size()), out};
}

TEST(ParseArgs, DefaultsWithoutOptions)
{
    Parsed p = parse({});
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(appconfig.trace_level, 0u);
    EXPECT_EQ(appconfig.uri, nullptr);
    // The default depth is the same all-ones value that "-1" gives.
    EXPECT_EQ(appconfig.depth, 0xFFFFFFFFu);
    EXPECT_EQ(appconfig.attributes, 0u);
    EXPECT_EQ(appconfig.app_attributes, 0u);
    EXPECT_STREQ(appconfig.parameters, "");
    EXPECT_STREQ(appconfig.username, "");
    EXPECT_STREQ(appconfig.password, "");
}

struct BitCase {
    const char* option;
    uint32_t attributes;
    uint32_t app_attributes;
};

TEST(ParseArgs, FlagLettersSetTheirBits)
{
    const BitCase cases[] = {
        {"-P", 0x4, 0},   {"-C", 0x8, 0},     {"-I", 0x10, 0},  {"-T", 0x20, 0},    {"-p", 0x40, 0},
        {"-a", 0x80, 0},  {"-d", 0x100, 0},   {"-c", 0x200, 0}, {"-n", 0x400, 0},   {"-o", 0x20000, 0},
        {"-u", 0, 1},     {"-S", 0, 4},       {"--silent", 0, 4},
    };
    for (const BitCase& c : cases) {
        Parsed p = parse({c.option});
        EXPECT_EQ(p.result, p.argc) << c.option;
        EXPECT_EQ(appconfig.attributes, c.attributes) << c.option;
        EXPECT_EQ(appconfig.app_attributes, c.app_attributes) << c.option;
    }
    // Letters combine: -pad gives 0x40|0x80|0x100, -c 0x200, -PTCIo 0x4|0x20|0x8|0x10|0x20000 and
    // -n 0x400, so the OR is 0x207FC.
    parse({"-pad", "-c", "-PTCIo", "-n"});
    EXPECT_EQ(appconfig.attributes, 0x207FCu);
}

TEST(ParseArgs, ValuesAndRepeats)
{
    Parsed p = parse({"-v", "-v", "--verbose=50", "-U", "dmbus://a:1/X", "--URI=dmbus://b:2/Y", "-D", "3",
                      "--depth", "7", "--parameters", "A,B", "--parameters=C", "--username", "u1",
                      "--username=u2", "--plugins=x"});
    EXPECT_EQ(p.result, p.argc);
    // The three verbosity options together give 250; the URI, depth, parameters and username each
    // keep only their last value.
    EXPECT_EQ(appconfig.trace_level, 250u);
    EXPECT_STREQ(appconfig.uri, "dmbus://b:2/Y");
    EXPECT_EQ(appconfig.depth, 7u);
    EXPECT_STREQ(appconfig.parameters, "C");
    EXPECT_STREQ(appconfig.username, "u2");
}

TEST(ParseArgs, DepthIsReadAsANumber)
{
    const std::pair<const char*, uint32_t> cases[] = {
        {"-1", 0xFFFFFFFFu}, {"0", 0}, {"12", 12}, {"4294967295", 0xFFFFFFFFu}};
    for (const auto& [text, depth] : cases) {
        Parsed p = parse({"-D", text});
        EXPECT_EQ(p.result, p.argc) << text;
        EXPECT_EQ(appconfig.depth, depth) << text;
    }
}

TEST(ParseArgs, MalformedValuesAreUsageErrors)
{
    // Each case must be refused: trailing text, empty text, a depth below -1 or above 32 bits, an
    // exponent, an unknown or lowercase format name, an empty format, and a non-numeric or
    // negative verbosity.
    const std::vector<std::string> cases[] = {
        {"-D", "abc"},  {"-D", "12x"},          {"-D", ""},        {"-D", "-2"},
        {"-D", "4294967296"}, {"--depth=99999999999999999999"}, {"-F", "foo"}, {"-F", "decorated"},
        {"--format="},  {"--verbose=x"},        {"--verbose", "-5"}, {"-p", "-D", "1e3", "-a"},
    };
    for (const std::vector<std::string>& args : cases) {
        Parsed p = parse(args);
        EXPECT_EQ(p.result, 0) << args[0] << " " << args.back();
        EXPECT_EQ(usage_status, DUMP_EXIT_USAGE) << args[0] << " " << args.back();
        EXPECT_NE(p.out.find("Usage: dmbus_dump [OPTIONS]\n"), std::string::npos) << args.back();
    }
}

TEST(ParseArgs, FormatValues)
{
    // DECORATED sets 2, and a later SIMPLE clears it; with -u (1) and -S (4) the total is 7.
    const std::pair<std::vector<std::string>, uint32_t> cases[] = {
        {{"-F", "DECORATED"}, 2},
        {{"-F", "DECORATED", "-F", "SIMPLE"}, 0},
        {{"--format=DECORATED", "-u", "-S"}, 7},
    };
    for (const auto& [args, app] : cases) {
        parse(args);
        EXPECT_EQ(appconfig.app_attributes, app) << args[1];
    }
}

TEST(ParseArgs, UsageEndsTheRunWithTheHelp)
{
    // Help ends with OK status, while unknown options and options missing their value end with the
    // usage status.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"-h"}, DUMP_EXIT_OK},
        {{"--help"}, DUMP_EXIT_OK},
        {{"-O", "x"}, DUMP_EXIT_USAGE},
        {{"-Z"}, DUMP_EXIT_USAGE},
        {{"--verbose"}, DUMP_EXIT_USAGE},
        {{"-U"}, DUMP_EXIT_USAGE},
        {{"--nosuch"}, DUMP_EXIT_USAGE},
    };
    for (const auto& [args, status] : cases) {
        Parsed p = parse(args);
        EXPECT_EQ(p.result, 0) << args[0];
        EXPECT_EQ(usage_status, status) << args[0];
        EXPECT_NE(p.out.find("Usage: dmbus_dump [OPTIONS]\n"), std::string::npos) << args[0];
    }
}

TEST(ParseArgs, HelpStopsReadingFurtherOptions)
{
    Parsed p = parse({"-p", "-h", "-a"});
    EXPECT_EQ(p.result, 0);
    // -p is applied before -h; -a after it is never read.
    EXPECT_EQ(appconfig.attributes, 0x40u);
}

TEST(ParseArgs, PositionalArgumentPrintsHelpAndEndsTheRun)
{
    Parsed p = parse({"-p", "extra"});
    // A result below argc marks the positional argument as unread.
    EXPECT_LT(p.result, p.argc);
    EXPECT_EQ(usage_status, DUMP_EXIT_USAGE);
    EXPECT_NE(p.out.find("Usage: dmbus_dump [OPTIONS]\n"), std::string::npos);
}

TEST(ParseArgs, HelpTextHasThirtyTwoLines)
{
    Parsed p = parse({"-h"});
    EXPECT_EQ(std::count(p.out.begin(), p.out.end(), '\n'), 32);
    // The help text ends with an empty line.
    EXPECT_EQ(p.out.rfind("\n\n"), p.out.size() - 2);
    EXPECT_NE(p.out.find("dmbus_dump will stop after all data is recieved\n"), std::string::npos);
}

} // namespace
