#include <fnmatch.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "pattern.h"
#include "pattern_oracle.h"

using dmbus::match::Pattern;

namespace {

bool match(const std::string& pattern, const std::string& text)
{
    Pattern p;
    EXPECT_TRUE(p.compile(pattern)) << pattern;
    return p.matches(text);
}

// The language, including where glibc answers wrongly (last rows).
TEST(Pattern, Table)
{
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"", "", true},
        {"", "a", false},
        {"a?c", "abc", true},
        {"a*", "a.b/c", true},   // '*' crosses dots and slashes
        {"*.Stats", "Device.Stats", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"a\\", "a\\", false},   // a trailing backslash matches nothing
        {"[a-c]x", "bx", true},
        {"[!a-c]x", "bx", false},
        {"[^a-c]x", "dx", true},
        {"[]a]", "]", true},
        {"[a-]", "-", true},
        {"[z-a]", "z", false},
        {"[\\]]", "]", true},
        {"[[:digit:]]", "7", true},
        {"[[:alpha:]-]", "-", true},
        {"[[=a=]]", "a", true},
        {"[[.a.]]", "a", true},
        {"[[:nope:]]", "a", false},
        {"[a", "[a", true},      // unterminated: the '[' stands for itself
        {"[[-", "[[-", true},
        {"[a-", "[a-", true},    // glibc: no, as '[' is not 'a' and the range has no end
        {"?(a)b", "b", true},
        {"?(a)b", "ab", true},
        {"?(a)b", "aab", false},
        {"*(ab)", "ababab", true},
        {"*(ab)", "aba", false},
        {"+(ab)", "", false},
        {"+(a|bc)", "abca", true},
        {"@(a|b)c", "bc", true},
        {"@(a|b)c", "abc", false},
        {"!(a)", "", true},
        {"!(a)", "a", false},
        {"!(a)", "aa", true},
        {"!(a)b", "ab", false},
        {"!(a)b", "aab", true},
        {"!(*.Stats)", "Device.Stats", false},
        {"!(*.Stats)", "Device.Info", true},
        {"*(!(a))", "aa", true},
        {"!(!(a))", "a", true},
        {"!(!(a))", "b", false},
        {"!(a!(b)c)", "abc", true},
        {"!(a!(b)c)", "ac", false},
        {"!(a!(b)c)", "axc", false},
        {"@(a", "@(a", true},    // unterminated group: literal
        {"@(a\\)b)", "a)b", false},
        {"*@(a)", "a", true},
        // glibc says no to these three, though '*' may match the empty text
        {"a*@()", "a", true},
        {"*!(x)", "", true},
        {"*+(|a)", "", true},
        // glibc appends the rest to the alternative as text: "*?(aa*)"
        {"?(*?)(aa*)", "", false},
        {"?(*?)(aa*)", "x(aa)", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(Pattern, LengthLimit)
{
    Pattern p;
    EXPECT_TRUE(p.compile(std::string(dmbus::match::kMaxPatternLength, 'a')));
    EXPECT_FALSE(p.compile(std::string(dmbus::match::kMaxPatternLength + 1, 'a')));
    EXPECT_FALSE(p.matches(std::string(dmbus::match::kMaxPatternLength + 1, 'a')));
    EXPECT_FALSE(p.compile(std::string("a\0b", 3)));
}

// What malformed() names is read otherwise than written: an unended '['
// or group stands for itself, a broken bracket or a trailing backslash
// matches nothing.
TEST(Pattern, Malformed)
{
    struct Case {
        const char* pattern;
        const char* why;     // nullptr: well formed
        const char* text;    // what the pattern then matches, or nullptr
    };
    const Case cases[] = {
        {"a[bc", "a '[' without its ']'", "a[bc"},
        {"x.@(a|b", "a group without its ')'", "x.@(a|b"},
        {"+(a|[b)", "a group without its ')'", "+(a|[b)"},
        {"x[[:nope:]]", "a bracket expression that matches nothing", nullptr},
        {"x[[.ab.]]", "a bracket expression that matches nothing", nullptr},
        {"x[z-a]", "a bracket expression that matches nothing", nullptr},
        {"[!z-a]", nullptr, "q"},
        {"ab\\", "a backslash at the end", nullptr},
        {"@(a|b\\)", "a backslash at the end", "a"},
        {"*(a|+(b|[c)))", "a group without its ')'", nullptr},
        {"", nullptr, ""},
        {"Example.Counter.*", nullptr, "Example.Counter.1"},
        {"[]a]", nullptr, "]"},
        {"[!]]", nullptr, "a"},
        {"[[:alpha:]]", nullptr, "q"},
        {"\\*", nullptr, "*"},
        {"a)b", nullptr, "a)b"},
        {"*(a|+(b|c))", nullptr, "abc"},
    };
    for (const Case& c : cases) {
        const char* why = dmbus::match::malformed(c.pattern);
        EXPECT_STREQ(why, c.why) << c.pattern;
        if (c.text) {
            EXPECT_TRUE(match(c.pattern, c.text)) << c.pattern;
        } else {
            for (const char* t : {"x", "xa", "ab", "ab\\", "a", "b", "x[[.ab.]]"})
                EXPECT_FALSE(match(c.pattern, t)) << c.pattern << " / " << t;
        }
    }
    EXPECT_STREQ(dmbus::match::malformed(std::string(dmbus::match::kMaxPatternLength + 1, 'a')),
                 "more than 256 bytes");
    EXPECT_STREQ(dmbus::match::malformed(std::string("a\0b", 3)), "a NUL byte");
}

// Same answers as glibc on random small inputs it handles soundly.
TEST(Pattern, AgreesWithFnmatch)
{
    static const char* tokens[] = {"a", "b", "?", "*", "!(", "@(", "+(", "*(", "?(", ")", "|", "[", "]",
                                   "[:alpha:]", "[=a=]", "-", "\\", "^", "!", "."};
    const std::string textChars = "ab.-(|]";
    std::mt19937 rng(16);
    int compared = 0;
    for (int i = 0; i < 12000; ++i) {
        std::string pattern, text;
        for (int n = int(rng() % 9); n > 0; --n)
            pattern += tokens[rng() % std::size(tokens)];
        for (int n = int(rng() % 6); n > 0; --n)
            text += textChars[rng() % textChars.size()];
        if (!dmbus::match::oracleTrusted(pattern))
            continue;
        ++compared;
        ASSERT_EQ(match(pattern, text), fnmatch(pattern.c_str(), text.c_str(), FNM_EXTMATCH) == 0)
            << pattern << " / " << text;
    }
    EXPECT_GT(compared, 3000);
}

// Patterns that make a backtracking matcher take exponential time cost a
// bounded amount of work here.
TEST(Pattern, HostilePatternsCostPatternTimesText)
{
    const std::string hostile[] = {
        "*(*(?)|*(?)|*(?))*(*(?)|*(?)|*(?))*(*(?)|*(?)|*(?))x",
        "+(?|?\?)+(?|?\?)+(?|?\?)+(?|?\?)+(?|?\?)+(?|?\?)+(?|?\?)+(?|?\?)x",
        "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b",
    };
    const std::string text(200, 'a');
    for (const std::string& h : hostile) {
        Pattern p;
        ASSERT_TRUE(p.compile(h));
        EXPECT_FALSE(p.matches(text)) << h;
        EXPECT_LT(p.lastCost(), 16 * h.size() * (text.size() + 1)) << h;
    }
    // Inside !( ) a step costs one word per state for up to 64 starts.
    Pattern neg;
    ASSERT_TRUE(neg.compile("!(*(*(?)|*(?))x)y"));
    EXPECT_TRUE(neg.matches(std::string(60, 'a') + "y"));
    EXPECT_LT(neg.lastCost(), 32 * 17 * 62);
}

}  // namespace
