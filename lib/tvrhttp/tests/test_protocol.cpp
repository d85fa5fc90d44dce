// Name tables, look-ups, the status-code hash and the cookie date.
#include "protocol/protocol.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <strings.h>
#include <string>

namespace {

// Each table must be in strictly increasing order, by byte for methods and ignoring case for
// headers, which also rules out two entries with one name.
TEST(ProtocolTables, AreSortedForTheirBinarySearches)
{
    for (int i = 1; i < HTTP_METHOD_COUNT; ++i)
        EXPECT_LT(strcmp(methodStrings[i - 1], methodStrings[i]), 0) << i;
    for (int i = 1; i < HTTP_HDR_COUNT; ++i)
        EXPECT_LT(strcasecmp(headerStrings[i - 1], headerStrings[i]), 0) << i;
}

TEST(ProtocolTables, EveryHeaderNameMapsBackToItsCodeInAnyCase)
{
    // For every header code from 1 to 51, the table name and its lower-case and upper-case forms
    // must all map to that code, and the code must map back to the table name.
    for (int c = 1; c <= 51; ++c) {
        std::string name = headerStrings[c], lower = name, upper = name;
        for (auto& ch : lower)
            ch = static_cast<char>(tolower(ch));
        for (auto& ch : upper)
            ch = static_cast<char>(toupper(ch));
        EXPECT_EQ(prot_headerCode(name.c_str()), c) << name;
        EXPECT_EQ(prot_headerCode(lower.c_str()), c) << lower;
        EXPECT_EQ(prot_headerCode(upper.c_str()), c) << upper;
        EXPECT_STREQ(prot_headerString(static_cast<http_headerCode_t>(c)), headerStrings[c]);
    }
    // The error entry's own name gives HTTP_HDR_ERROR. A name found in no entry gives
    // HTTP_HDR_CUSTOM.
    EXPECT_EQ(prot_headerCode("aaaa-----error"), HTTP_HDR_ERROR);
    EXPECT_EQ(prot_headerCode("ZZZZ------CUSTOM"), HTTP_HDR_CUSTOM);
}

// The look-up compares a name a word at a time: a change of any one byte
// of a table name, at any place, makes it a name of no table entry, and so
// does a change of its letter case bit where the byte is not a letter.
TEST(ProtocolTables, EveryByteOfAHeaderNameCounts)
{
    for (int c = 1; c <= 51; ++c) {
        const std::string name = headerStrings[c];
        for (size_t i = 0; i < name.size(); ++i) {
            std::string changed = name;
            // Replacing any one byte of a table name with '#' must give the custom code.
            changed[i] = '#';
            EXPECT_EQ(prot_headerCodeN(changed.data(), changed.size()), HTTP_HDR_CUSTOM) << changed;
            if (!isalpha(static_cast<unsigned char>(name[i]))) {
                // For a non-letter, flipping bit 0x20 is not a change of case. '-' (0x2D) becomes
                // 0x0D, a carriage return, which must not match.
                changed[i] = static_cast<char>(name[i] ^ 0x20);
                EXPECT_EQ(prot_headerCodeN(changed.data(), changed.size()), HTTP_HDR_CUSTOM) << changed;
            }
        }
        // Only the n bytes count: what follows them is not read as the name.
        std::string longer = name + "x";
        // With n equal to the table name's length, the trailing 'x' is ignored. Counting it makes
        // the name unknown.
        EXPECT_EQ(prot_headerCodeN(longer.data(), name.size()), c) << name;
        EXPECT_EQ(prot_headerCodeN(longer.data(), longer.size()), HTTP_HDR_CUSTOM) << longer;
    }
}

TEST(ProtocolTables, LookUps)
{
    EXPECT_EQ(prot_methodCode("GET"), HTTP_METHOD_GET);
    // Method look-up is case-sensitive. An unknown method, the error entry's own name, and nullptr
    // all give HTTP_METHOD_ERROR.
    EXPECT_EQ(prot_methodCode("get"), HTTP_METHOD_ERROR);
    EXPECT_EQ(prot_methodCode("PATCH"), HTTP_METHOD_ERROR);
    EXPECT_EQ(prot_methodCode("AERROR"), HTTP_METHOD_ERROR);
    EXPECT_EQ(prot_methodCode(nullptr), HTTP_METHOD_ERROR);
    EXPECT_STREQ(prot_methodString(HTTP_METHOD_ERROR), "AERROR");
    EXPECT_STREQ(prot_methodString(HTTP_METHOD_TRACE), "TRACE");
    // HTTP_METHOD_COUNT is past the last method, so it has no string.
    EXPECT_EQ(prot_methodString(HTTP_METHOD_COUNT), nullptr);
    // Negative codes are out of range too, not a read before the table.
    EXPECT_EQ(prot_methodString(static_cast<http_methodCode_t>(-1)), nullptr);
    EXPECT_EQ(prot_headerString(static_cast<http_headerCode_t>(-3)), nullptr);
    EXPECT_EQ(prot_headerString(HTTP_HDR_COUNT), nullptr);

    EXPECT_EQ(prot_headerCode("content-type"), HTTP_HDR_CONTENT_TYPE);
    EXPECT_EQ(prot_headerCode("CONTENT-TYPE"), HTTP_HDR_CONTENT_TYPE);
    EXPECT_EQ(prot_headerCode("Etag"), HTTP_HDR_ETAG);
    // Header strings come back in upper case, whatever case the name was looked up in.
    EXPECT_STREQ(prot_headerString(HTTP_HDR_ETAG), "ETAG");
    EXPECT_EQ(prot_headerCode("X-Requested-With"), HTTP_HDR_CUSTOM);
    EXPECT_STREQ(prot_headerString(HTTP_HDR_ERROR), "AAAA-----ERROR");
}

TEST(ProtocolStatus, HashAndPhrases)
{
    struct Row {
        int code;
        int hash;
        const char* phrase;
    };
    // The hash is the first slot of the code's class plus the code's distance from the class base.
    // The 400 class starts at slot 17, so 404 hashes to 21 and 417 to 34. 306 has a slot, 15, but
    // no phrase.
    const Row rows[] = {
        {100, 0, "Continue"},          {101, 1, "Switching Protocols"},
        {200, 2, "OK"},                {206, 8, "Partial Content"},
        {300, 9, "Multiple Choices"},  {306, 15, nullptr},
        {307, 16, "Temporary Redirect"}, {404, 21, "Not Found"},
        {414, 31, "Request-URI Too Long"}, {415, 32, "Unnsuported Media Type"},
        {417, 34, "Expectation Failed"}, {500, 35, "Internal Server Error"},
        {505, 40, "HTTP Version Not Supported"},
        // Past the last code of their class: no phrase.
        {102, 2, nullptr}, {208, 10, nullptr}, {418, 35, nullptr}, {599, 134, nullptr},
        // Outside the classes: hash 0, and no phrase rather than "Continue".
        {600, 0, nullptr}, {99, 0, nullptr}, {0, 0, nullptr}, {-200, 0, nullptr},
    };
    for (const auto& r : rows) {
        auto code = static_cast<http_statusCode_t>(r.code);
        EXPECT_EQ(prot_statusCodeHash(code), static_cast<uint8_t>(r.hash)) << r.code;
        // Codes past the end of their class share a slot with the next class: 418 lands on 500's
        // slot 35. Yet it must get no phrase, so the slot alone does not pick the phrase.
        const char* phrase = prot_statusCodeString(code);
        if (r.phrase) {
            EXPECT_STREQ(phrase, r.phrase) << r.code;
        } else {
            EXPECT_EQ(phrase, nullptr) << r.code;
        }
    }
    // The table itself holds no phrase in slot 15, the slot of 306.
    EXPECT_EQ(statusStrings[15], nullptr);
    // prot_statusCode reads the number at the start of the text. Text without one, and nullptr,
    // give 0.
    EXPECT_EQ(prot_statusCode("404 Not Found"), 404);
    EXPECT_EQ(prot_statusCode("abc"), 0);
    EXPECT_EQ(prot_statusCode(nullptr), 0);
}

TEST(ProtocolStatus, EveryEnumeratedCodeHasItsPhrase)
{
    // The list leaves out 306, whose phrase is null.
    const int codes[] = {100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 303, 304,
                         305, 307, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411,
                         412, 413, 414, 415, 416, 417, 500, 501, 502, 503, 504, 505};
    for (int c : codes)
        EXPECT_NE(prot_statusCodeString(static_cast<http_statusCode_t>(c)), nullptr) << c;
}

class CookieDate : public ::testing::TestWithParam<const char*> {
protected:
    // Saves TZ so TearDown can restore it, or unset it if it was absent. Calls tzset so the C
    // library's local-time functions see each change.
    void SetUp() override
    {
        const char* old = getenv("TZ");
        saved = old ? old : "";
        hadTz = old != nullptr;
        setenv("TZ", GetParam(), 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadTz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved;
    bool hadTz = false;
};

// Under a zone other than UTC too: cookie dates are UTC on the wire.
TEST_P(CookieDate, WritesAndReadsUtc)
{
    TraceLog log;
    char buf[64];
    // One second after the epoch is written as a 29-character date in UTC, whatever the zone.
    ASSERT_EQ(prot_serializeDate(1, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Thu, 01-Jan-1970 00:00:01 GMT");
    EXPECT_EQ(prot_parseDate(buf), 1);
    // 1000000000 seconds is 01:46:40 UTC on 9 September 2001. It is read back under both zones.
    EXPECT_EQ(prot_parseDate("Sun, 09-Sep-2001 01:46:40 GMT"), 1000000000);
    // Parsing also accepts a lower-case full day name, a one-digit day, and no zone name.
    EXPECT_EQ(prot_parseDate("thursday, 1-jan-1970 00:00:01"), 1);

    // 29 bytes leave no room for the terminating NUL, so the call fails and traces. 30 bytes are
    // enough.
    EXPECT_EQ(prot_serializeDate(1, buf, 29), -1);
    EXPECT_TRUE(log.has("unable to serialize date: ", "http"));
    EXPECT_EQ(prot_serializeDate(1, buf, 30), 0);

    log.clear();
    // Day, month and year separated by blanks are refused with a notice trace, as are day 32 and
    // nullptr.
    EXPECT_EQ(prot_parseDate("Thu, 01 Jan 1970 00:00:01 GMT"), -1);
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_NOTICE, "http",
                               "unable to parse date Thu, 01 Jan 1970 00:00:01 GMT"));
    EXPECT_EQ(prot_parseDate("Thu, 32-Jan-1970 00:00:01 GMT"), -1);
    EXPECT_EQ(prot_parseDate(nullptr), -1);
}

TEST_P(CookieDate, StreamVariantWritesTheDateAlone)
{
    char* text = nullptr;
    size_t size = 0;
    // open_memstream sets text and size when the stream is closed, so they are read only after
    // fclose. text is then released with free.
    FILE* f = open_memstream(&text, &size);
    ASSERT_EQ(prot_serializeDateToStream(1, f), 0);
    fclose(f);
    EXPECT_EQ(std::string(text, size), "Thu, 01-Jan-1970 00:00:01 GMT");
    // Exactly 29 bytes: the date alone, with no terminating NUL or line end.
    EXPECT_EQ(size, 29u);
    free(text);
}

// XST-5:30 is a POSIX zone 5 hours 30 minutes east of UTC, so local time differs from UTC by a
// non-whole number of hours.
INSTANTIATE_TEST_SUITE_P(Zones, CookieDate, ::testing::Values("UTC0", "XST-5:30"));

}  // namespace
