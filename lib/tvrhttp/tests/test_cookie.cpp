// Cookie and Set-Cookie: holders, codecs, and how a user agent reads them.
#include "drive.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The header lines a holder writes into a fresh reply.
std::vector<std::string> lines(http_hdrCookie_t* h, int* rc = nullptr)
{
    // Each call uses a fresh reply, so the list holds only this holder's lines. All lines are
    // read, because Set-Cookie writes one line per cookie.
    http_reply_t rp{};
    http_replyInitialize(&rp);
    int r = http_replyHeaderSet(&rp, &h->header);
    if (rc)
        *rc = r;
    std::vector<std::string> out;
    const char *name, *value;
    http_replyHeadersReset(&rp);
    while (http_replyHeadersNext(&rp, &name, &value) == 0)
        out.push_back(std::string(name) + ": " + value);
    http_replyCleanup(&rp);
    return out;
}

using L = std::vector<std::string>;

// Cookies are stored with the last item first. So "a" gives 3, and the line written back reverses
// the order of the text.
TEST(CookieHeader, LastOccurrenceFirst)
{
    TraceLog log;
    http_hdrCookie_t h;
    http_hdrCookieInitialize(&h);
    ASSERT_EQ(http_hdrFactory(&h.header, "a=1; b=2; a=3"), 0);
    EXPECT_STREQ(http_cookieGet(&h, "a"), "3");
    EXPECT_STREQ(http_cookieGet(&h, "b"), "2");
    EXPECT_EQ(lines(&h), (L{"Cookie: a=3; b=2; a=1"}));
    // Lookup is case-sensitive: "A" is not found, and the miss is logged at INFO level.
    EXPECT_EQ(http_cookieGet(&h, "A"), nullptr);
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_INFO, "http-cookie", "unable to fetch cookie A"));
    http_hdrCookieCleanup(&h);
    // Cleanup resets the code to HTTP_HDR_ERROR and empties the list.
    EXPECT_EQ(h.header.code, HTTP_HDR_ERROR);
    EXPECT_EQ(h.cookies, nullptr);
}

TEST(CookieHeader, ItemsAreNotTrimmedOrInterpreted)
{
    http_hdrCookie_t h;
    http_hdrCookieInitialize(&h);
    // The value keeps its trailing space, "$Path" is read as an ordinary cookie, and "flag" has no
    // '=' so it gives no cookie to look up.
    ASSERT_EQ(http_hdrFactory(&h.header, " sid=abc ;$Path=/;flag"), 0);
    EXPECT_STREQ(http_cookieGet(&h, "sid"), "abc ");
    EXPECT_STREQ(http_cookieGet(&h, "$Path"), "/");
    EXPECT_EQ(http_cookieGet(&h, "flag"), nullptr);
    http_hdrCookieCleanup(&h);
}

// An empty Cookie holder is refused with -1, while an empty Set-Cookie holder returns 0. Neither
// writes a line.
TEST(CookieHeader, EmptyHolderWritesNothing)
{
    http_hdrCookie_t h;
    http_hdrCookieInitialize(&h);
    int rc;
    EXPECT_EQ(lines(&h, &rc), L{});
    EXPECT_EQ(rc, -1);
    http_hdrSetCookie_t s;
    http_hdrSetCookieInitialize(&s);
    EXPECT_EQ(lines(&s, &rc), L{});
    EXPECT_EQ(rc, 0);
}

TEST(SetCookieHeader, FirstPairIsTheCookieTheRestItsAttributes)
{
    http_hdrSetCookie_t h;
    http_hdrSetCookieInitialize(&h);
    // The first name=value pair becomes the cookie, and the items after it set its fields. Max-Age
    // is kept as text, and Port is not written back.
    ASSERT_EQ(http_hdrFactory(&h.header, "sid=abc; Path=/; Secure; Max-Age=60; HttpOnly; SameSite=Strict; Port=80"), 0);
    ASSERT_NE(h.cookies, nullptr);
    EXPECT_EQ(h.cookies->next, nullptr);
    EXPECT_STREQ(h.cookies->name, "sid");
    EXPECT_STREQ(h.cookies->value, "abc");
    EXPECT_STREQ(h.cookies->path, "/");
    EXPECT_TRUE(h.cookies->secure);
    EXPECT_TRUE(h.cookies->httpOnly);
    EXPECT_EQ(h.cookies->sameSite, HTTP_COOKIE_SAMESITE_STRICT);
    EXPECT_STREQ(h.cookies->maxAge, "60");
    // Writing uses a fixed order and spelling: lower-case "path", then Max-Age, Secure, HttpOnly
    // and SameSite.
    EXPECT_EQ(lines(&h), (L{"Set-Cookie: sid=abc; path=/; Max-Age=60; Secure; HttpOnly; SameSite=Strict"}));
    http_hdrSetCookieCleanup(&h);
}

TEST(SetCookieHeader, DatesAndRefusals)
{
    http_hdrSetCookie_t h;
    http_hdrSetCookieInitialize(&h);
    // Expires is read only in the dashed cookie form. 2114380800 is the epoch second of that date.
    ASSERT_EQ(http_hdrFactory(&h.header, "a=1; expires=Thu, 01-Jan-2037 00:00:00 GMT; domain=example.org"), 0);
    EXPECT_EQ(h.cookies->expires, 2114380800);
    EXPECT_EQ(lines(&h), (L{"Set-Cookie: a=1; expires=Thu, 01-Jan-2037 00:00:00 GMT; domain=example.org"}));
    http_hdrSetCookieCleanup(&h);

    http_hdrSetCookieInitialize(&h);
    // The spaced date form leaves expires at -1. The header is still accepted, and the expires
    // attribute is simply not written back.
    ASSERT_EQ(http_hdrFactory(&h.header, "a=1; expires=Thu, 01 Jan 2037 00:00:00 GMT"), 0);
    EXPECT_EQ(h.cookies->expires, -1);
    EXPECT_EQ(lines(&h), (L{"Set-Cookie: a=1"}));
    http_hdrSetCookieCleanup(&h);

    http_hdrSetCookieInitialize(&h);
    // A line whose first item is not a name=value pair is refused.
    EXPECT_EQ(http_hdrFactory(&h.header, "HttpOnly"), -1);
    http_hdrSetCookieCleanup(&h);
}

TEST(CookieSet, OneLinePerCookie)
{
    TraceLog log;
    http_hdrSetCookie_t h;
    http_hdrSetCookieInitialize(&h);
    // Each cookieSet call adds a cookie at the head of the list, so the newest cookie is written
    // first.
    ASSERT_EQ(http_cookieSet(&h, "sid", "x", "/", 0), 0);
    EXPECT_EQ(lines(&h), (L{"Set-Cookie: sid=x; path=/"}));
    ASSERT_EQ(http_cookieSet(&h, "lang", "fr", nullptr, 0), 0);
    // h.cookies is the newest cookie, "lang", so these hand-set flags apply only to it.
    h.cookies->httpOnly = true;
    h.cookies->sameSite = HTTP_COOKIE_SAMESITE_LAX;
    EXPECT_EQ(lines(&h), (L{"Set-Cookie: lang=fr; HttpOnly; SameSite=Lax", "Set-Cookie: sid=x; path=/"}));
    http_hdrSetCookieCleanup(&h);
    // The log names the cookie but never shows its value.
    EXPECT_FALSE(log.mentions("=x"));
    EXPECT_TRUE(log.has("setting cookie sid", "http-cookie"));
}

TEST(CookieSet, Remove)
{
    http_hdrSetCookie_t h;
    http_hdrSetCookieInitialize(&h);
    // Removal adds the cookie with an empty value and an expiry one second past the epoch, written
    // in the dashed cookie form.
    ASSERT_EQ(http_cookieRemove(&h, "sid"), 0);
    EXPECT_EQ(lines(&h), (L{"Set-Cookie: sid=; expires=Thu, 01-Jan-1970 00:00:01 GMT"}));
    http_hdrSetCookieCleanup(&h);
    // A cleaned-up holder takes cookies again.
    ASSERT_EQ(http_cookieSet(&h, "a", "b", nullptr, 0), 0);
    // cookieSet on a cleaned-up holder sets the code back to HTTP_HDR_SET_COOKIE.
    EXPECT_EQ(h.header.code, HTTP_HDR_SET_COOKIE);
    http_hdrSetCookieCleanup(&h);
}

TEST(CookieSet, RefusesWhatWouldAddAttributesOrLines)
{
    http_hdrSetCookie_t h;
    http_hdrSetCookieInitialize(&h);
    const struct {
        const char* name;
        const char* value;
        const char* path;
    } bad[] = {
        {"sid", "a;b", nullptr},   {"sid", "a\r\nb", nullptr}, {"sid", "a b", nullptr}, {"sid", "a,b", nullptr},
        {"sid", "a\"b", nullptr},  {"s;d", "x", nullptr},      {"", "x", nullptr},      {"s d", "x", nullptr},
        {"sid", "x", "/;Domain=e"}, {"sid", "x", "/\n"},
    };
    for (const auto& b : bad)
        EXPECT_EQ(http_cookieSet(&h, b.name, b.value, b.path, 0), -1) << b.name << "=" << b.value;
    // Refused calls add nothing, so the list stays empty.
    EXPECT_EQ(h.cookies, nullptr);
    // A value quoted as a whole and a path with a space are both accepted.
    EXPECT_EQ(http_cookieSet(&h, "sid", "\"quoted\"", "/a b", 0), 0);
    http_hdrSetCookieCleanup(&h);
}

TEST(CookieSet, AttributesSetByHandAreCheckedToo)
{
    http_hdrSetCookie_t h;
    http_hdrSetCookieInitialize(&h);
    ASSERT_EQ(http_cookieSet(&h, "sid", "x", nullptr, 0), 0);
    // A hand-set domain is checked when writing: its ';' makes the whole serialization fail with
    // -1, and no line is stored.
    h.cookies->domain = const_cast<char*>("e.org; Secure");
    int rc;
    EXPECT_EQ(lines(&h, &rc), L{});
    EXPECT_EQ(rc, -1);
    http_hdrSetCookieCleanup(&h);
}

// Python's cookie jar as the user agent: both cookies of two Set-Cookie
// lines are stored, with their own attributes.
TEST(CookieSet, AUserAgentKeepsEveryCookie)
{
    http_hdrSetCookie_t h;
    http_hdrSetCookieInitialize(&h);
    ASSERT_EQ(http_cookieSet(&h, "a", "1", "/", 0), 0);
    ASSERT_EQ(http_cookieSet(&h, "b", "2", "/x", 0), 0);
    std::string headers;
    for (const auto& l : lines(&h))
        headers += l + "\\n";
    http_hdrSetCookieCleanup(&h);
    std::string script =
        "import email, http.cookiejar, urllib.request\n"
        "class R:\n"
        "    def __init__(self, h): self._h = email.message_from_string(h)\n"
        "    def info(self): return self._h\n"
        "jar = http.cookiejar.CookieJar()\n"
        "req = urllib.request.Request('http://gw.example/x/y')\n"
        "jar.extract_cookies(R('" + headers + "'), req)\n"
        "print(sorted((c.name, c.value, c.path) for c in jar))\n";
    // The quoted heredoc delimiter stops the shell from expanding anything in the script. The
    // outer double quotes keep the whole script as one argument.
    std::string cmd = "/usr/bin/python3 -c \"$(cat <<'PY'\n" + script + "PY\n)\"";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    // At most 255 bytes are read, which is plenty for the short printed list.
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(buf, n), "[('a', '1', '/'), ('b', '2', '/x')]\n");
}

}  // namespace
