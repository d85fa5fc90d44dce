// The key=value tokenizer, base64 and random strings.
#include "trace_log.h"
#include "utils/utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Item = std::pair<std::string, std::optional<std::string>>;

// The text is taken by value because the tokenizer writes into it. The first call gets the text,
// and later calls get nullptr and continue from save. Each item yields 1, and value is nullptr
// when the item has no "=".
std::vector<Item> tokenize(std::string text, char delimiter = ';')
{
    std::vector<Item> items;
    char *key, *value, *save;
    char* p = text.data();
    while (utils_keyvalue(p, &key, &value, &save, delimiter) == 1) {
        p = nullptr;
        items.emplace_back(key, value ? std::optional<std::string>(value) : std::nullopt);
    }
    return items;
}

TEST(Tokenizer, SplitsItemsInPlaceWithoutTrimming)
{
    TraceLog log;
    auto items = tokenize("a=1; b = 2;c;;d=x=y");
    // The space after ";" is dropped, but the spaces around "=" are kept. "c" and the empty item
    // between ";;" have no value. Only the first "=" splits, so "d" gets "x=y".
    std::vector<Item> want = {{"a", "1"}, {"b ", " 2"}, {"c", std::nullopt}, {"", std::nullopt}, {"d", "x=y"}};
    EXPECT_EQ(items, want);
    // Each of the two items without "=" adds one trace. An item that has a key and a value is
    // traced by its key.
    EXPECT_EQ(log.count("unable to parse cookie", "http-utils"), 2u);
    EXPECT_TRUE(log.has("found key value pair b ", "http-utils"));
}

TEST(Tokenizer, EndsOnlyAtTheEndOfTheText)
{
    EXPECT_TRUE(tokenize("").empty());
    // A trailing ";" adds no item, but a trailing "; " does: an empty key with no value.
    EXPECT_EQ(tokenize("a=1;"), (std::vector<Item>{{"a", "1"}}));
    EXPECT_EQ(tokenize("a=1; "), (std::vector<Item>{{"a", "1"}, {"", std::nullopt}}));
}

TEST(Tokenizer, DelimitersInsideQuotesDoNotSplit)
{
    // Quotes stay in the value and hide the delimiter, whether that is the default ";" or the ","
    // passed in.
    EXPECT_EQ(tokenize("filename=\"a;b.txt\"; x=1"),
              (std::vector<Item>{{"filename", "\"a;b.txt\""}, {"x", "1"}}));
    EXPECT_EQ(tokenize("uri=\"/a,b\", nc=1", ','), (std::vector<Item>{{"uri", "\"/a,b\""}, {"nc", "1"}}));
    // A backslash-escaped quote does not close the quoted part, so the ";" after it does not
    // split.
    EXPECT_EQ(tokenize("v=\"a\\\";b\";w=2"), (std::vector<Item>{{"v", "\"a\\\";b\""}, {"w", "2"}}));
}

TEST(Tokenizer, NeverTracesAnItemWithoutEquals)
{
    // Such an item of a Cookie header is a bare value.
    TraceLog log;
    tokenize("S3CR3Tvalue");
    EXPECT_FALSE(log.mentions("S3CR3T"));
}

std::string encode(const std::string& in)
{
    // The encoder allocates the output string, and the caller frees it.
    char* out = nullptr;
    EXPECT_EQ(utils_base64Encode(in.data(), in.size(), &out), 0);
    std::string s = out ? out : "(null)";
    free(out);
    return s;
}

std::optional<std::string> decode(const std::string& in)
{
    char* out = nullptr;
    // n starts at a value no result would have, which shows that the decoder writes it.
    size_t n = 12345;
    if (utils_base64Decode(in.data(), in.size(), &out, &n) != 0) {
        // On a refusal the output must stay nullptr, so there is nothing to free.
        EXPECT_EQ(out, nullptr);
        return std::nullopt;
    }
    std::string s(out, n);
    // The length covers embedded NULs, and the decoder also ends the data with a NUL one byte past
    // it.
    EXPECT_EQ(out[n], '\0');
    free(out);
    return s;
}

TEST(Base64, Rfc4648VectorsBothWays)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
        {"ab", "YWI="},    {"a", "YQ=="},
    };
    for (auto [plain, coded] : vectors) {
        EXPECT_EQ(encode(plain), coded);
        EXPECT_EQ(decode(coded), std::optional<std::string>(plain)) << coded;
    }
}

TEST(Base64, BinaryWithNulRoundTripsWithItsLength)
{
    // The five bytes include NULs and 0xff, which a length-less string would cut short or mangle.
    std::string bytes("\0\xff\x10" "a\0", 5);
    EXPECT_EQ(decode(encode(bytes)), std::optional<std::string>(bytes));
}

TEST(Base64, DecoderRefusesWhatIsNotPaddedBase64)
{
    TraceLog log;
    // Two characters with no padding are treated as truncated input and traced as such.
    EXPECT_EQ(decode("YQ"), std::nullopt);
    EXPECT_TRUE(log.has("unable to decode base64 data: input seems to be truncated", "http-utils"));
    log.clear();
    // These inputs fail for other reasons: too much padding, a newline, a character outside the
    // alphabet, padding in the middle, nothing but padding, "=" followed by data, a space and
    // non-ASCII bytes. None of them may be traced as truncated.
    for (const char* bad : {"Y===", "YWJj\nYWJj", "YWJj*", "QQ==QQ==", "====", "YW=j", "Y Jj", "YWJ\xc3\xa9"})
        EXPECT_EQ(decode(bad), std::nullopt) << bad;
    EXPECT_FALSE(log.has("truncated"));
    // A valid input still decodes after all the refusals.
    EXPECT_EQ(decode("YWJjYQ=="), std::optional<std::string>("abca"));
}

TEST(Base64, AgreesWithPython)
{
    // The same bytes through python3's base64 module.
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    std::string ours = encode(bytes);
    // Needs python3 at that path. The 256 bytes encode to 344 characters, which fits in the
    // 1023-byte read.
    FILE* p = popen("/usr/bin/python3 -c 'import base64,sys; sys.stdout.write(base64.b64encode(bytes(range(256))).decode())'", "r");
    ASSERT_NE(p, nullptr);
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(ours, std::string(buf, n));
}

TEST(RandomString, LettersAndDigitsOfTheAskedLength)
{
    char a[35], b[35];
    // Each buffer holds 34 characters plus a NUL, and two calls must not give the same string.
    ASSERT_EQ(utils_generateRandomString(a, 34), 0);
    ASSERT_EQ(utils_generateRandomString(b, 34), 0);
    EXPECT_EQ(strlen(a), 34u);
    EXPECT_EQ(a[34], '\0');
    for (int i = 0; i < 34; ++i)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(a[i]))) << a;
    EXPECT_STRNE(a, b);
    char empty[1] = {'x'};
    // A length of zero writes only the NUL.
    EXPECT_EQ(utils_generateRandomString(empty, 0), 0);
    EXPECT_EQ(empty[0], '\0');
}

TEST(RandomString, EveryCharacterOfTheAlphabetComesUp)
{
    std::set<char> seen;
    char buf[1025];
    // About 8,000 draws from 62 letters and digits, so every one of them should show up.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(utils_generateRandomString(buf, 1024), 0);
        seen.insert(buf, buf + 1024);
    }
    EXPECT_EQ(seen.size(), 62u);
}

TEST(RandomString, LeavesTheProgramsRandStateAndTheTraceAlone)
{
    TraceLog log;
    // Records the first two values after seeding, then reseeds and uses up the first. If the
    // generator drew from rand, the value read after it would no longer be the recorded second
    // one.
    srand(42);
    int first = rand(), second = rand();
    srand(42);
    EXPECT_EQ(rand(), first);
    char buf[33];
    ASSERT_EQ(utils_generateRandomString(buf, 32), 0);
    EXPECT_EQ(rand(), second);
    // The generated string must not appear in the trace.
    EXPECT_FALSE(log.mentions(buf));
}

TEST(RandomString, InvalidArguments)
{
    TraceLog log;
    char buf[4];
    EXPECT_EQ(utils_generateRandomString(nullptr, 3), -1);
    EXPECT_EQ(utils_generateRandomString(buf, -1), -1);
    // Both the null buffer and the negative length are traced, once each.
    EXPECT_EQ(log.count("Invalid Parameters", "http-utils"), 2u);
}

}  // namespace
