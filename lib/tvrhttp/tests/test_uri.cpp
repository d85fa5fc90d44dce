// Request targets: parse, parameters, serialize.
#include "trace_log.h"
#include "uri/uri_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// A URI over its own copy of the target, as a request's is over its buffer.
struct Target {
    // Appends a NUL so that data() is a terminated string for the parser.
    explicit Target(const std::string& text) : buf(text.begin(), text.end()) { buf.push_back('\0'); }
    int parse() { return http_uriParse(&uri, buf.data()); }
    // Releases what the parse kept before the buffer it refers to is destroyed.
    ~Target() { uri_forget(&uri); }
    std::string serialize()
    {
        // Serializing returns heap memory that must be freed, or nullptr. The nullptr case becomes
        // "(null)" so that a failing comparison prints something readable.
        char* s = http_uriSerialize(&uri);
        std::string out = s ? s : "(null)";
        free(s);
        return out;
    }
    std::vector<std::pair<std::string, std::string>> parameters()
    {
        std::vector<std::pair<std::string, std::string>> out;
        char *n, *v;
        // Calls the iterator until it returns non-zero. At the end it must also set both outputs
        // to nullptr, which the two checks below confirm.
        while (http_uriNextParameter(&uri, &n, &v) == 0)
            out.emplace_back(n, v);
        EXPECT_EQ(n, nullptr);
        EXPECT_EQ(v, nullptr);
        return out;
    }
    std::vector<char> buf;
    http_uri_t uri{};
};

using Params = std::vector<std::pair<std::string, std::string>>;

TEST(Uri, RoundTrip)
{
    // The path is decoded, while the query string is kept raw. Parameters decode their values, and
    // serializing puts the path's escapes back.
    Target t("/a%20b/c?x=1&y=%41");
    ASSERT_EQ(t.parse(), 0);
    EXPECT_STREQ(t.uri.path, "/a b/c");
    EXPECT_STREQ(http_uriQueryString(&t.uri), "x=1&y=%41");
    EXPECT_EQ(t.parameters(), (Params{{"x", "1"}, {"y", "A"}}));
    EXPECT_EQ(t.serialize(), "/a%20b/c?x=1&y=%41");
    char* v;
    ASSERT_EQ(http_uriGetParameter(&t.uri, "y", &v), 0);
    EXPECT_STREQ(v, "A");
    // Even after a look-up and an iterator reset, the query string still reads as a whole.
    http_uriResetParameterIterator(&t.uri);
    EXPECT_STREQ(http_uriQueryString(&t.uri), "x=1&y=%41");
}

TEST(Uri, IteratorTable)
{
    struct Row {
        const char* target;
        Params params;
        const char* serialized;
    };
    const Row rows[] = {
        {"/p?a=1&", {{"a", "1"}, {"", ""}}, "/p?a=1&"},
        {"/p?flag&b=2", {{"flag", ""}, {"b", "2"}}, "/p?flag&b=2"},
        {"/p?a+b=c", {{"a+b", "c"}}, "/p?a+b=c"},
        {"/p?", {}, "/p"},
        {"/index.html", {}, "/index.html"},
        {"/p?&x", {{"", ""}, {"x", ""}}, "/p?&x"},
        {"/p?a=b=c", {{"a", "b=c"}}, "/p?a=b=c"},
        // Escapes the reset could not write back the same way come back raw.
        {"/p?a=%2f&b=%3d%3D&c=%zz&d=%00&e=%", {{"a", "/"}, {"b", "=="}, {"c", "%zz"}, {"d", "%00"}, {"e", "%"}},
         "/p?a=%2f&b=%3d%3D&c=%zz&d=%00&e=%"},
    };
    for (const auto& r : rows) {
        Target t(r.target);
        ASSERT_EQ(t.parse(), 0) << r.target;
        EXPECT_EQ(t.parameters(), r.params) << r.target;
        EXPECT_EQ(t.serialize(), r.serialized) << r.target;
    }
}

TEST(Uri, LookUpIsExactAndFindsTheFirst)
{
    Target t("/login?User=x&user=y&user=z");
    ASSERT_EQ(t.parse(), 0);
    // v starts as a non-null pointer so that the miss below shows it is overwritten with nullptr.
    // The match is case-sensitive, so "User" is skipped and the first "user" is found.
    char* v = reinterpret_cast<char*>(1);
    ASSERT_EQ(http_uriGetParameter(&t.uri, "user", &v), 0);
    EXPECT_STREQ(v, "y");
    EXPECT_EQ(http_uriGetParameter(&t.uri, "pass", &v), -1);
    EXPECT_EQ(v, nullptr);
}

TEST(Uri, SerializeAndQueryStringEndAWalk)
{
    // A parameter left current (as a login look-up leaves it) must not cut
    // the query that goes on the wire.
    Target t("/p?user=a%20b&password=s%3Dx&z=1");
    ASSERT_EQ(t.parse(), 0);
    char* v;
    // This look-up leaves "password" as the current parameter, which is the state the comment
    // above describes.
    ASSERT_EQ(http_uriGetParameter(&t.uri, "password", &v), 0);
    EXPECT_STREQ(v, "s=x");
    EXPECT_EQ(t.serialize(), "/p?user=a%20b&password=s%3Dx&z=1");
    ASSERT_EQ(http_uriGetParameter(&t.uri, "user", &v), 0);
    EXPECT_STREQ(http_uriQueryString(&t.uri), "user=a%20b&password=s%3Dx&z=1");
}

TEST(Uri, Refused)
{
    TraceLog log;
    // The refused targets include relative and asterisk forms, an authority form, an empty target,
    // raw whitespace, DEL, an encoded NUL, malformed escapes and an absolute form with an empty
    // host. On every one, path stays nullptr.
    for (const char* bad : {"index.html", "*", "h:443", "", "/a b", "/a\tb", "/x\x7f", "/secret%00.png", "/%zz",
                            "/%4", "/%", "http://?x", "x/y"}) {
        Target t(bad);
        EXPECT_EQ(t.parse(), -1) << bad;
        EXPECT_EQ(t.uri.path, nullptr);
    }
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_NOTICE, "http-uri", "invalid url index.html"));
    log.clear();
    // The trace names the target up to its query, so the password in the query never reaches the
    // log.
    Target q("index.html?password=S3CR3T");
    EXPECT_EQ(q.parse(), -1);
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_NOTICE, "http-uri", "invalid url index.html"));
    EXPECT_FALSE(log.mentions("S3CR3T"));
}

// Every spelling of a path is read as one: dot segments resolved, slashes
// merged, escapes (a slash or a dot included) decoded first.
TEST(Uri, PathsAreCanonical)
{
    const std::pair<const char*, const char*> rows[] = {
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"/./protected/p.txt", "/protected/p.txt"},
        {"//protected/p.txt", "/protected/p.txt"},
        {"/%2e/protected/p.txt", "/protected/p.txt"},
        {"/.//protected/p.txt", "/protected/p.txt"},
        {"/x/../protected/p.txt", "/protected/p.txt"},
        {"/protected/./p.txt", "/protected/p.txt"},
        {"/protected%2Fp.txt", "/protected/p.txt"},
        {"/%2Fprotected%2f%2fp.txt", "/protected/p.txt"},
        {"/x/%2e%2E/protected/p.txt?a=/../b", "/protected/p.txt"},
        {"/a/.", "/a/"},
        {"/a/b/..", "/a/"},
        {"/a/..", "/"},
        {"/..a/b..", "/..a/b.."},
        {"/.a/.../b", "/.a/.../b"},
        {"/a/./../b/./c/../d", "/b/d"},
        {"http://h//x/../y", "/y"},
    };
    for (auto [target, path] : rows) {
        Target t(target);
        ASSERT_EQ(t.parse(), 0) << target;
        EXPECT_STREQ(t.uri.path, path) << target;
    }
    // Resolving the path leaves the query string whole and raw.
    Target q("/x/../p?user=a&password=b");
    ASSERT_EQ(q.parse(), 0);
    EXPECT_STREQ(http_uriQueryString(&q.uri), "user=a&password=b");
}

TEST(Uri, PathsAboveTheRootAreRefused)
{
    TraceLog log;
    // Escapes are decoded before dot segments are resolved, so an encoded ".." or "/" climbs just
    // like a raw one. "//.." climbs too, because the slashes are merged first.
    for (const char* bad : {"/..", "/../", "/../etc/passwd", "/a/../..", "/%2e%2e/x", "/a/..%2f..%2fx", "//..",
                            "/./../x"}) {
        Target t(bad);
        EXPECT_EQ(t.parse(), -1) << bad;
        EXPECT_EQ(t.uri.path, nullptr);
    }
    EXPECT_TRUE(log.has("path climbs above the root"));
}

TEST(Uri, AbsoluteFormGivesItsPath)
{
    // The scheme is matched in any case, the host and port are dropped, and a missing path becomes
    // "/".
    const std::pair<const char*, const char*> rows[] = {
        {"http://h/p?x=1", "/p"},
        {"http://example.com:8080/a%20b", "/a b"},
        {"HTTP://h", "/"},
        {"https://h?q=1", "/"},
    };
    for (auto [target, path] : rows) {
        Target t(target);
        ASSERT_EQ(t.parse(), 0) << target;
        EXPECT_STREQ(t.uri.path, path) << target;
    }
    Target t("http://h?q=1");
    ASSERT_EQ(t.parse(), 0);
    // In the absolute form, a query that directly follows the host is still found.
    EXPECT_STREQ(http_uriQueryString(&t.uri), "q=1");
}

TEST(Uri, DecodedControlsGoBackEscaped)
{
    // CR, LF, space, DEL and UTF-8 bytes are decoded raw into the path. Serializing must escape
    // them again in uppercase hex so the start line cannot be split.
    Target t("/x%0D%0AH:%20v%7F%C3%A9");
    ASSERT_EQ(t.parse(), 0);
    EXPECT_STREQ(t.uri.path, "/x\r\nH: v\x7f\xc3\xa9");
    std::string out = t.serialize();
    EXPECT_EQ(out.find_first_of("\r\n \x7f"), std::string::npos) << out;
    EXPECT_EQ(out, "/x%0D%0AH:%20v%7F%C3%A9");
}

TEST(Uri, SerializeEscapesWhatAPathMayNotHoldRaw)
{
    // Characters that have a meaning in a target, such as "#", "&", "=", "%", "?", the double
    // quote and "<", are escaped again when they came in escaped. Unreserved characters and the
    // sub-delimiters shown stay raw.
    Target t("/a%23b%26c%3Dd%25e%3Ff%22g%3Ch");
    ASSERT_EQ(t.parse(), 0);
    EXPECT_EQ(t.serialize(), "/a%23b%26c%3Dd%25e%3Ff%22g%3Ch");
    Target k("/keep-._~!$'()*+,;:@/x");
    ASSERT_EQ(k.parse(), 0);
    EXPECT_EQ(k.serialize(), "/keep-._~!$'()*+,;:@/x");
}

TEST(Uri, SerializeEscapesAQueryBytesButKeepsItsEscapes)
{
    // In the query, raw non-ASCII bytes and "|" are escaped, while an escape the query already
    // held (%41) is kept as written.
    Target t("/p?a=%41&b=\xc3\xa9|");
    ASSERT_EQ(t.parse(), 0);
    EXPECT_EQ(t.serialize(), "/p?a=%41&b=%C3%A9%7C");
}

TEST(Uri, NotParsed)
{
    // A zeroed URI that was never parsed gives nullptr or -1 from every reader, never a crash.
    http_uri_t uri{};
    EXPECT_EQ(http_uriQueryString(&uri), nullptr);
    EXPECT_EQ(http_uriSerialize(&uri), nullptr);
    char *n, *v;
    EXPECT_EQ(http_uriNextParameter(&uri, &n, &v), -1);
    EXPECT_EQ(uri_nextAmper(&uri, nullptr), nullptr);
}

TEST(Uri, EncodeStaysWithinItsCapacity)
{
    // "a b" encodes to "a%20b", which is 5 characters plus a NUL, so 6 bytes. With a capacity of 5
    // the call fails and leaves the text untouched.
    char text[8] = "a b";
    EXPECT_EQ(http_uriEncode(text, 5), -1);
    EXPECT_STREQ(text, "a b");
    EXPECT_EQ(http_uriEncode(text, 6), 0);
    EXPECT_STREQ(text, "a%20b");
}

}  // namespace
