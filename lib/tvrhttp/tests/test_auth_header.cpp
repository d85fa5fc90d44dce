// The Authorization codec and the Digest hashes: reading values of every
// scheme, writing a client's Basic and Digest lines, and the RFC vectors.
#include "auth/auth_internal.h"
#include "exchange.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

namespace {

struct Record {
    Record() { h.header.code = HTTP_HDR_AUTHORIZATION; }
    ~Record() { http_hdrCleanup(&h.header); }
    int parse(const std::string& value) { return http_hdrFactory(&h.header, value.c_str()); }
    http_hdrAuthorization_t h{};
};

std::string text(const char* s)
{
    return s ? s : "(null)";
}

std::string digestResponse(const char* user, const char* realm, const char* pw, http_methodCode_t method,
                           const char* uri, const char* nonce, const char* nc, const char* cnonce)
{
    http_hdrAuthorizationDigest_t d{};
    d.hash1 = http_generateDigestHash(user, realm, pw);
    d.httpMethod = method;
    d.uri = const_cast<char*>(uri);
    d.nonce = const_cast<char*>(nonce);
    d.nc = const_cast<char*>(nc);
    d.cnonce = const_cast<char*>(cnonce);
    d.qop = const_cast<char*>("auth");
    char* r = http_generateDigestCompleteHash(&d);
    std::string out = text(r);
    free(r);
    free(d.hash1);
    return out;
}

TEST(AuthHeader, BasicAndTvrTable)
{
    TraceLog log;
    struct Row {
        const char* value;
        int rc;
        const char* user;
        const char* password;
    };
    const Row rows[] = {
        {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 0, "Aladdin", "open sesame"},
        {"Basic YWRtaW46YTpi", 0, "admin", "a:b"},
        {"Tvr YWRtaW46YTpi", 0, "admin", "a:b"},
        // Scheme words are case-insensitive (RFC 9110 11.1).
        {"basic YWRtaW46YTpi", 0, "admin", "a:b"},
        {"TVR YWRtaW46YTpi", 0, "admin", "a:b"},
        {"Basic  YWRtaW46YTpi", 0, "admin", "a:b"},
        {"Basic", -1, nullptr, nullptr},
        {"Basic realm=\"x\"", 0, nullptr, nullptr},
        {"Basic bm9jb2xvbg==", -1, nullptr, nullptr},  // "nocolon"
        {"Basic YQBiOmM=", -1, nullptr, nullptr},      // "a\0b:c"
        {"Basic OnB3", 0, "", "pw"},                    // ":pw"
        // Other schemes, and words that only begin like ours: untouched.
        {"Basicfoo YWRtaW46YTpi", 0, nullptr, nullptr},
        {"Bearer abc", 0, nullptr, nullptr},
        {"Tvrx YWRtaW46YTpi", 0, nullptr, nullptr},
    };
    for (const auto& r : rows) {
        Record rec;
        EXPECT_EQ(rec.parse(r.value), r.rc) << r.value;
        EXPECT_EQ(rec.h.type, HTTP_AUTH_BASIC) << r.value;
        EXPECT_EQ(text(rec.h.info.basic.username), text(r.user)) << r.value;
        EXPECT_EQ(text(rec.h.info.basic.password), text(r.password)) << r.value;
    }
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_NOTICE, "http-auth", "unable to parse basic Authorization header"));
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_NOTICE, "http-auth",
                               "no ':' found in string, this is not a valid base64 encoded string"));
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_INFO, "http-auth", "Client authentification header"));
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_INFO, "http-auth", "Server authentification header"));
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_INFO, "http-auth", "initializing authorization"));
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_INFO, "http-auth", "handling basic authorization"));
    for (const char* secret : {"open sesame", "a:b", "YWRtaW46YTpi", "QWxhZGRpbjpvcGVuIHNlc2FtZQ"})
        EXPECT_FALSE(log.mentions(secret)) << secret;
}

TEST(AuthHeader, DigestFieldsInAnyOrder)
{
    Record rec;
    ASSERT_EQ(rec.parse("Digest nc=00000001, qop=auth, algorithm=\"MD5\", username=\"u\", realm=\"r\", "
                        "nonce=\"n\", uri=\"/p\", cnonce=\"c\", response=\"0123\", opaque=\"o\""),
              0);
    const auto& d = rec.h.info.digest;
    EXPECT_EQ(rec.h.type, HTTP_AUTH_DIGEST);
    EXPECT_EQ(text(d.username) + text(d.realm) + text(d.nonce) + text(d.uri) + text(d.qop) + text(d.nc) +
                  text(d.cnonce) + text(d.response) + text(d.opaque),
              "urn/pauth00000001c0123o");
    EXPECT_EQ(d.hash1, nullptr);
}

TEST(AuthHeader, DigestValuesTable)
{
    struct Row {
        std::string value;
        int rc;
        const char* uri;
        const char* user;
    };
    const std::string long599(599, 'a');
    const Row rows[] = {
        // Commas and escaped quotes inside quoted strings belong to the value.
        {"Digest uri=\"/a,b\", username=\"u\"", 0, "/a,b", "u"},
        {"Digest username=\"a\\\"b\\\\c\", uri=/x", 0, "/x", "a\"b\\c"},
        {"digest username = \"u\" ,uri= \"/q?x=1\"", 0, "/q?x=1", "u"},
        {"Digest uri=\"" + long599 + "\"", 0, long599.c_str(), nullptr},
        {"Digest uri=\"" + long599 + "a\"", -1, nullptr, nullptr},
        // One parameter twice: two readings of one answer.
        {"Digest uri=\"/a\", uri=\"/b\"", -1, nullptr, nullptr},
        {"Digest username=\"u", -1, nullptr, nullptr},
        {"Digest username=\"u\"x, uri=\"/a\"", -1, nullptr, nullptr},
        // Keys are matched exactly; unknown ones and ones without '=' are skipped.
        {"Digest Username=\"u\", flag, uri=\"/a\"", 0, "/a", nullptr},
        {"Digest", 0, nullptr, nullptr},
    };
    for (const auto& r : rows) {
        Record rec;
        EXPECT_EQ(rec.parse(r.value), r.rc) << r.value;
        if (r.rc == 0) {
            EXPECT_EQ(text(rec.h.info.digest.uri), text(r.uri)) << r.value;
            EXPECT_EQ(text(rec.h.info.digest.username), text(r.user)) << r.value;
        }
    }
}

TEST(AuthHeader, OtherSchemeLeavesTheRecordAlone)
{
    http_hdrAuthorization_t h{};
    h.type = HTTP_AUTH_DIGEST;
    char value[] = "Bearer token";
    EXPECT_EQ(auth_hdrFactoryAuthorization(&h.header, value), 0);
    EXPECT_EQ(h.type, HTTP_AUTH_DIGEST);
    EXPECT_EQ(h.info.digest.username, nullptr);
}

TEST(AuthHeader, Rfc2617Vector)
{
    std::unique_ptr<char, decltype(&free)> ha1(http_generateDigestHash("Mufasa", "testrealm@host.com", "Circle Of Life"),
                                              free);
    EXPECT_STREQ(ha1.get(), "939e7578ed9e3c518a452acee763bce9");
    EXPECT_EQ(digestResponse("Mufasa", "testrealm@host.com", "Circle Of Life", HTTP_METHOD_GET, "/dir/index.html",
                             "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b"),
              "6629fae49393a05397450978507c4ef1");
}

TEST(AuthHeader, Rfc7616Md5Vector)
{
    std::unique_ptr<char, decltype(&free)> ha1(http_generateDigestHash("Mufasa", "http-auth@example.org", "Circle of Life"),
                                              free);
    EXPECT_STREQ(ha1.get(), "3d78807defe7de2157e2b0b6573a855f");
    EXPECT_EQ(digestResponse("Mufasa", "http-auth@example.org", "Circle of Life", HTTP_METHOD_GET, "/dir/index.html",
                             "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "00000001",
                             "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"),
              "8ca523f5e9506fed4657c9700eebdbec");
}

TEST(AuthHeader, LongInputsAreHashedWhole)
{
    // Two passwords that share their first thousand characters differ.
    std::string a(1000, 'p'), b = a + "x";
    std::unique_ptr<char, decltype(&free)> ha(http_generateDigestHash("u", "r", a.c_str()), free),
        hb(http_generateDigestHash("u", "r", b.c_str()), free);
    EXPECT_STRNE(ha.get(), hb.get());
    EXPECT_EQ(digestResponse("u", "r", "p", HTTP_METHOD_ERROR, "/", "n", "00000001", "c"),
              digestResponse("u", "r", "p", static_cast<http_methodCode_t>(77), "/", "n", "00000001", "c"));
}

TEST(AuthHeader, StringResult)
{
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(i * 17);
    char out[33];
    ASSERT_TRUE(auth_getStringResult(bytes, out));
    EXPECT_STREQ(out, "00112233445566778899aabbccddeeff");
    EXPECT_FALSE(auth_getStringResult(nullptr, out));
    EXPECT_FALSE(auth_getStringResult(bytes, nullptr));
}

TEST(AuthWrite, BasicLine)
{
    http_hdrAuthorization_t h{};
    h.header.code = HTTP_HDR_AUTHORIZATION;
    h.type = HTTP_AUTH_BASIC;
    h.info.basic.username = strdup("Aladdin");
    h.info.basic.password = strdup("open sesame");
    int rc;
    EXPECT_EQ(writtenLine(&h.header, &rc), "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(rc, 0);
    free(h.info.basic.username);
    h.info.basic.username = strdup("a:b");  // would read back as user "a"
    EXPECT_EQ(writtenLine(&h.header, &rc), "");
    EXPECT_EQ(rc, -1);
    http_hdrCleanup(&h.header);
}

// Python's hashlib recomputes what the serializer wrote.
std::string pythonResponse(const std::string& ha1, const std::string& nonce, const std::string& nc,
                           const std::string& cnonce, const std::string& uri)
{
    std::string cmd = "/usr/bin/python3 -c 'import hashlib,sys; m=lambda s: hashlib.md5(s.encode()).hexdigest(); "
                      "a=sys.argv[1:]; print(m(\":\".join([a[0],a[1],a[2],a[3],\"auth\",m(\"GET:\"+a[4])])))' " +
                      ha1 + " '" + nonce + "' " + nc + " " + cnonce + " '" + uri + "'";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[128];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(AuthWrite, DigestLinesCountUpAndMatchPython)
{
    TraceLog log;
    http_hdrAuthorization_t h{};
    h.header.code = HTTP_HDR_AUTHORIZATION;
    h.type = HTTP_AUTH_DIGEST;
    auto& d = h.info.digest;
    d.username = strdup("ad\"min");
    d.realm = strdup("gw");
    d.nonce = strdup("abcdef");
    d.uri = strdup("/secure?x=1");
    d.qop = strdup("auth-int, auth");  // a challenge's list
    d.opaque = strdup("opq");
    d.hash1 = http_generateDigestHash("ad\"min", "gw", "pw");
    d.httpMethod = HTTP_METHOD_GET;
    const std::regex line("Authorization: Digest username=\"ad\\\\\"min\", realm=\"gw\", algorithm=\"MD5\", "
                          "nonce=\"abcdef\", uri=\"/secure\\?x=1\", qop=auth, nc=(0000000[12]), "
                          "cnonce=\"([A-Za-z0-9]{34})\", response=\"([0-9a-f]{32})\", opaque=\"opq\"");
    std::string cnonces[2];
    for (int i = 0; i < 2; ++i) {
        int rc;
        std::string w = writtenLine(&h.header, &rc);
        EXPECT_EQ(rc, 0);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(w, m, line)) << w;
        EXPECT_EQ(m[1].str(), i == 0 ? "00000001" : "00000002");
        EXPECT_EQ(m[2].str(), text(d.cnonce));
        EXPECT_EQ(m[3].str(), pythonResponse(d.hash1, "abcdef", m[1].str(), m[2].str(), "/secure?x=1"));
        cnonces[i] = m[2].str();
    }
    EXPECT_NE(cnonces[0], cnonces[1]);
    std::string ha1 = d.hash1;
    for (const std::string& secret : {ha1, cnonces[0], cnonces[1], std::string("abcdef"), std::string("x=1")})
        EXPECT_FALSE(log.mentions(secret)) << secret;
    EXPECT_TRUE(log.has("hash1=", "http-auth"));
    EXPECT_TRUE(log.has(" ha2   = GET", "http-auth"));
    EXPECT_TRUE(log.has(" total =", "http-auth"));

    // Refused: a control character in a value, no "auth" on offer, a
    // missing HA1.
    struct Change {
        char** field;
        const char* value;
    };
    const Change changes[] = {{&d.uri, "/a\r\nX-Evil: 1"}, {&d.qop, "auth-int"}, {&d.hash1, nullptr}};
    for (const auto& c : changes) {
        char* kept = *c.field;
        *c.field = c.value ? strdup(c.value) : nullptr;
        int rc;
        EXPECT_EQ(writtenLine(&h.header, &rc), "") << text(c.value);
        EXPECT_EQ(rc, -1) << text(c.value);
        free(*c.field);
        *c.field = kept;
    }
    http_hdrCleanup(&h.header);
}

}  // namespace
