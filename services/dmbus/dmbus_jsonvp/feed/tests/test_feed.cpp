/*
 * Checks that feeding yajl a text through a Feed, in reads of many sizes, gives the same events
 * and outcome as one parse of the whole text. Each test takes parseWhole as the reference and
 * compares parseFed against it. The token-limit test instead expects a refusal past the limit,
 * with the events before it matching the start of the whole parse.
 */
#include <gtest/gtest.h>

#include "events.h"

namespace {

/* Texts whose tokens the reads cut anywhere: every read size gives what
 * yajl gives for the text whole, events and outcome alike. */
const char* const texts[] = {
    R"({"objectInfo":{"key":"Device"},"parameters":[{"name":"A","value":1}]})",
    R"(["plain", "", "with \"quotes\" and \\ and \/", "\b\f\n\r\t"])",
    R"(["\u0041\u00e9\u0800\uffff", "\u0000nul", "a\u0000"])",
    // surrogates: a pair, a high one joined to any \u after it, a lone
    // high one (a "?"), a lone low one (kept as three bytes)
    R"(["\ud83d\ude00", "\uD800\u0041", "\ud800x", "\ud800", "\ud800\n", "\ud800\"", "\ud800\\u", "\udc00"])",
    R"([-12.5e+3, 0, -0, 1E2, 18446744073709551615, true, false, null])",
    R"({"k\"ey": {"nested": [[], {}, [[["deep"]]]]}, "": ""})",
    "[1, 2]  \t\r\n ",
    // faults: yajl's own error, wherever the reads cut
    "[\"bad \x01 char\"]",
    R"(["bad \q escape"])",
    R"(["bad \u12x4 hex"])",
    R"(["cut string)",
    R"(["cut escape\)",
    R"([1, 2)",
    "[tru",
    "[truex]",
    R"([1 "x"])",
    R"([1"x"])",
    R"({"a" "b"})",
    R"([] [])",
    "[01]",
    "\"top\"",
    "",
    "   ",
    "[/* no comments here */]",
};

// Parsed with comments allowed: quotes inside a comment must not open a string, and a lone slash,
// as in "[1 / 2]", must still fail as yajl fails.
const char* const commentTexts[] = {
    R"([1, /* "not a string */ 2, // "nor this"
3])",
    "/**/[/***/1/* * / */]// at the end",
    "[1/*x*/]",
    R"([1 /* cut comment)",
    "[1 / 2]",
};

void expectSameEverywhere(const std::string& text, bool comments)
{
    Recorded whole = parseWhole(text, comments);
    // A read size of 1 cuts every token between each pair of its bytes.
    for (size_t read : {1, 2, 3, 5, 7, 64}) {
        Recorded fed = parseFed(text, comments, {read});
        // Each field is compared on its own, so a failure shows which part differs and at which
        // read size.
        EXPECT_EQ(fed.events, whole.events) << text << " read " << read;
        EXPECT_EQ(fed.ok, whole.ok) << text << " read " << read;
        EXPECT_EQ(fed.error, whole.error) << text << " read " << read;
    }
}

TEST(JsonFeed, ReadsCutAnywhereGiveWhatYajlGivesForTheWholeText)
{
    for (const char* text : texts)
        expectSameEverywhere(text, false);
}

TEST(JsonFeed, CommentsAreTokensWhenAllowed)
{
    for (const char* text : commentTexts)
        expectSameEverywhere(text, true);
}

TEST(JsonFeed, LongStringsCutByEveryReadComeWhole)
{
    std::string value;
    for (int i = 0; i < 5000; ++i)
        value += i % 7 == 0 ? "\\n" : i % 11 == 0 ? "\\u00e9" : i % 13 == 0 ? "\\ud83d\\ude00" : "x";
    std::string text = "{\"" + value + "\": [\"" + value + "\", \"" + value + "\"]}";
    Recorded whole = parseWhole(text, false);
    ASSERT_TRUE(whole.ok);
    // Sizes repeat, so {100, 1, 1} reads 100, 1, 1, 100, and so on.
    for (std::vector<size_t> reads : {std::vector<size_t>{1}, {13}, {4096}, {100, 1, 1}}) {
        Recorded fed = parseFed(text, false, reads);
        EXPECT_EQ(fed, whole) << reads[0];
    }
}

struct LimitCase {
    const char* text;
    size_t limit;
    bool refused;
};

TEST(JsonFeed, TheTokenLimitRefusesALongerToken)
{
    // The limit counts bytes as written: "\n\n\n\n" is eight bytes though it holds four
    // characters. Keys and numbers are limited too, an unclosed number is still refused, and a
    // limit of 0 refuses nothing.
    const LimitCase cases[] = {
        {R"(["12345678"])", 8, false},
        {R"(["123456789"])", 8, true},
        {R"(["\n\n\n\n"])", 8, false},  // as written: eight bytes
        {R"(["\n\n\n\n\n"])", 8, true},
        {R"({"123456789": 1})", 8, true},
        {"[12345678]", 8, false},
        {"[123456789]", 8, true},
        {"[123456789", 8, true},
        {R"(["123456789"])", 0, false},
    };
    for (const LimitCase& c : cases) {
        for (size_t read : {1, 3, 100}) {
            Recorded fed = parseFed(c.text, false, {read}, c.limit);
            if (c.refused) {
                EXPECT_FALSE(fed.ok) << c.text;
                EXPECT_EQ(fed.error, "token too long") << c.text << " read " << read;
                // What came before the long token is what yajl saw too.
                Recorded whole = parseWhole(c.text, false);
                // The fed events must be a prefix of the whole parse's events, so the whole list
                // is cut to that length before the comparison.
                ASSERT_LE(fed.events.size(), whole.events.size()) << c.text;
                whole.events.resize(fed.events.size());
                EXPECT_EQ(fed.events, whole.events) << c.text;
            } else {
                EXPECT_EQ(fed, parseWhole(c.text, false)) << c.text << " read " << read;
            }
        }
    }
}

} // namespace
