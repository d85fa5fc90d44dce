// Request authentication and the 401 challenges: which header counts, what
// reaches the verifiers, and the Digest checks (our nonce, still fresh, for
// the realm it names, a growing nonce count, the request's own target).
#include "auth/auth_internal.h"
#include "exchange.h"
#include "trace_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>

namespace {

// Passed to the verifiers through their void* argument; records what the library handed them.
struct Verifier {
    std::string user = "admin", password = "secret", realm = "gw";
    int result = 0;   // what the verifier answers for a known user
    int calls = 0;
    std::string seenUser, seenPassword;
    // Set once either verifier receives a null user or password.
    bool sawNull = false;
};

int basicVerifier(const char* user, const char* pw, void* ctx)
{
    auto* v = static_cast<Verifier*>(ctx);
    ++v->calls;
    v->sawNull = v->sawNull || !user || !pw;
    v->seenUser = user ? user : "(null)";
    v->seenPassword = pw ? pw : "(null)";
    // A right login returns v->result, so a test can make correct credentials yield a non-zero
    // answer. Anything else returns -1.
    return user && pw && v->user == user && v->password == pw ? v->result : -1;
}

int digestVerifier(const char* user, char** ha1, void* ctx)
{
    auto* v = static_cast<Verifier*>(ctx);
    ++v->calls;
    v->sawNull = v->sawNull || !user;
    if (!user || v->user != user)
        return -1;
    *ha1 = http_generateDigestHash(user, v->realm.c_str(), v->password.c_str());
    return v->result;
}

int authenticate(const std::string& headers, Verifier& v, const std::string& target = "/secure",
                 const char* method = "GET")
{
    // The trailing blank line ends the header block. The test fails if the text does not parse.
    Exchange ex(std::string(method) + " " + target + " HTTP/1.1\r\nHost: gw\r\n" + headers + "\r\n");
    EXPECT_TRUE(ex.parsed) << headers;
    return http_requestAuthenticate(&ex.rq, basicVerifier, digestVerifier, &v);
}

bool trying(const std::string& headers)
{
    Exchange ex("GET / HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
    // Asks the library whether the request attempts authentication, without calling any verifier.
    return http_requestTryingToAuthenticate(&ex.rq);
}

// A Digest challenge from the library: its nonce.
std::string challengeNonce(const char* realm = "gw", bool* stale = nullptr)
{
    // Issues a fresh Digest challenge, checks its exact form and returns the nonce. It returns an
    // empty string after recording a failure if the header is missing or malformed.
    Exchange ex("GET /secure HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(http_replyWithAuthDigestFailed(&ex.rp, realm, "auth"), 0);
    auto values = ex.replyHeaders("WWW-Authenticate");
    EXPECT_EQ(values.size(), 1u);
    std::smatch m;
    static const std::regex form("^Digest realm=\"[^\"]*\", nonce=\"([A-Za-z0-9]{34})\", "
                                 "opaque=\"[A-Za-z0-9]{32}\", algorithm=\"MD5\", qop=\"auth\"(, stale=true)?$");
    if (values.empty() || !std::regex_match(values[0], m, form)) {
        ADD_FAILURE() << (values.empty() ? "" : values[0]);
        return "";
    }
    if (stale)
        *stale = m[1].matched && m[2].matched;
    return m[1].str();
}

struct Answer {
    std::string user = "admin", password = "secret", realm = "gw", uri = "/secure", nonce;
    // The writer emits the count after this one; null gives nc=00000001, "00000001" gives 00000002
    // and "00000004" gives 00000005.
    const char* previousNc = nullptr;
    http_methodCode_t method = HTTP_METHOD_GET;
};

// The Authorization line a client writes for the answer.
std::string digestLine(const Answer& a)
{
    // The header is built field by field and written by the library, which computes the response
    // from hash1, the method, uri, nonce and count. The result is the line a client would send.
    http_hdrAuthorization_t h{};
    h.header.code = HTTP_HDR_AUTHORIZATION;
    h.type = HTTP_AUTH_DIGEST;
    auto& d = h.info.digest;
    d.username = strdup(a.user.c_str());
    d.realm = strdup(a.realm.c_str());
    d.nonce = strdup(a.nonce.c_str());
    d.uri = strdup(a.uri.c_str());
    d.qop = strdup("auth");
    d.opaque = strdup("o");
    d.nc = a.previousNc ? strdup(a.previousNc) : nullptr;
    d.hash1 = http_generateDigestHash(a.user.c_str(), a.realm.c_str(), a.password.c_str());
    d.httpMethod = a.method;
    int rc;
    // writtenLine yields the header without its line end; the CRLF lets it sit among the request
    // headers.
    std::string line = writtenLine(&h.header, &rc) + "\r\n";
    EXPECT_EQ(rc, 0);
    http_hdrCleanup(&h.header);
    return line;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // Only the first occurrence is replaced. A missing text fails the test, so a mistyped row
    // cannot quietly send the unaltered line.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

class AuthRequest : public ::testing::Test {
protected:
    // Each test starts with an empty nonce table.
    void SetUp() override { tvrhttp::auth::nonceForget(); }
    void TearDown() override
    {
        tvrhttp::auth::clockOffsetSet(0);
        tvrhttp::auth::nonceForget();
        // Every secret of these tests stays out of the trace.
        for (const char* secret : {"secret", "YWUkaM59x0YpbvG0", "x=1"})
            EXPECT_FALSE(log.mentions(secret)) << secret;
        for (const auto& s : seen)
            EXPECT_FALSE(log.mentions(s)) << s;
    }
    TraceLog log;
    // Tests add these so TearDown checks them against the trace too.
    std::vector<std::string> seen;  // nonces, HA1s, responses used
};

TEST_F(AuthRequest, NoCredentials)
{
    Verifier v;
    EXPECT_FALSE(trying(""));
    // With no header the verifiers are never called, and exactly one notice is logged.
    EXPECT_EQ(authenticate("", v), -1);
    EXPECT_EQ(v.calls, 0);
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_NOTICE, "http-auth", "unable to fetch Authorization header"));
}

TEST_F(AuthRequest, BasicAndTvrTable)
{
    struct Row {
        const char* headers;
        int verifierResult;
        // Expected result of trying(), which can differ from whether the verifier is reached.
        bool trying;
        // Expected return of http_requestAuthenticate.
        int rc;
        // Expected number of verifier calls: 0 when the credentials never reach it.
        int calls;
    };
    const Row rows[] = {
        {"Authorization: Basic YWUkaM59x0YpbvG0\r\n", 0, true, 0, 1},
        {"X-TVR-Authorization: Tvr YWUkaM59x0YpbvG0\r\n", 0, true, 0, 1},
        {"x-tvr-authorization: Basic YWUkaM59x0YpbvG0\r\n", 0, true, 0, 1},
        {"Authorization: Basic YWRtaW46d3Jvbmc=\r\n", 0, true, -1, 1},  // admin:wrong
        // Only 0 accepts: any other answer of the verifier is a refusal.
        {"X-TVR-Authorization: Tvr YWUkaM59x0YpbvG0\r\n", 7, true, -1, 1},
        {"Authorization: Basic YWUkaM59x0YpbvG0\r\n", 1, true, -1, 1},
        // X-TVR-Authorization decides alone, even when it does not parse.
        {"Authorization: Basic YWUkaM59x0YpbvG0\r\nX-TVR-Authorization: Basic\r\n", 0, true, -1, 0},
        {"Authorization: Basic YWUkaM59x0YpbvG0\r\nX-TVR-Authorization: Bearer x\r\n", 0, true, -1, 0},
        // No usable credentials never reach the verifier.
        {"Authorization: Bearer abc\r\n", 0, true, -1, 0},
        {"Authorization: Basic realm=\"x\"\r\n", 0, true, -1, 0},
        {"Authorization: Basic bm9jb2xvbg==\r\n", 0, false, -1, 0},
    };
    for (const auto& r : rows) {
        Verifier v;
        v.result = r.verifierResult;
        EXPECT_EQ(trying(r.headers), r.trying) << r.headers;
        EXPECT_EQ(authenticate(r.headers, v), r.rc) << r.headers;
        EXPECT_EQ(v.calls, r.calls) << r.headers;
        EXPECT_FALSE(v.sawNull) << r.headers;
        if (r.calls) {
            // When the credentials were right, whether accepted or refused through a non-zero
            // verifier result, the verifier saw the right pair. Otherwise it saw the wrong one;
            // the fourth row, for example, has rc -1 and result 0 and so expects admin:wrong.
            EXPECT_EQ(v.seenUser + ":" + v.seenPassword, r.rc == 0 || r.verifierResult ? "admin:secret" : "admin:wrong")
                << r.headers;
        }
    }
}

TEST_F(AuthRequest, DigestAcceptedOnceThenCountMustGrow)
{
    Verifier v;
    Answer a;
    a.nonce = challengeNonce();
    std::string line = digestLine(a);
    // The response is the 32 characters after response=", 10 characters past the start of that
    // text.
    seen = {a.nonce, line.substr(line.find("response=\"") + 10, 32)};
    EXPECT_EQ(authenticate(line, v), 0);
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_INFO, "http-auth", "DIGEST AUTH - AUTHENTICATION OK"));
    // The same answer again is a replay.
    EXPECT_EQ(authenticate(line, v), -1);
    a.previousNc = "00000001";
    EXPECT_EQ(authenticate(digestLine(a), v), 0);
    EXPECT_EQ(authenticate(digestLine(a), v), -1);  // nc 2 once more
    a.previousNc = "00000004";
    EXPECT_EQ(authenticate(digestLine(a), v), 0);  // nc 5: gaps are fine
}

TEST_F(AuthRequest, DigestRefusals)
{
    Verifier v;
    Answer a;
    a.nonce = challengeNonce();
    const std::string good = digestLine(a);
    seen = {a.nonce};
    std::string response = good.substr(good.find("response=\"") + 10, 32);
    std::string upper = response;
    for (char& c : upper)
        c = static_cast<char>(toupper(c));
    std::string forged = a.nonce;
    // Changing the last character keeps the nonce well-formed, but it is no longer one the library
    // issued.
    forged[33] = forged[33] == 'a' ? 'b' : 'a';
    Answer otherRealm = a;
    otherRealm.realm = "other";
    Answer wrongPassword = a;
    wrongPassword.password = "guess";
    Answer made = a;
    // Well-formed in length and characters, but never issued.
    made.nonce = std::string(34, 'a');
    struct Row {
        const char* what;
        std::string headers;
        std::string target;
    };
    const Row rows[] = {
        {"another target", good, "/other"},
        {"another query", good, "/secure?x=1"},
        {"upper-case response", replaced(good, response, upper), "/secure"},
        {"forged nonce", replaced(good, a.nonce, forged), "/secure"},
        {"made-up nonce", digestLine(made), "/secure"},
        {"nonce of another realm", digestLine(otherRealm), "/secure"},
        {"wrong password", digestLine(wrongPassword), "/secure"},
        {"qop other than auth", replaced(good, "qop=auth", "qop=auth-int"), "/secure"},
        {"no nc", replaced(good, "nc=00000001, ", ""), "/secure"},
        {"nc 0", replaced(good, "nc=00000001", "nc=00000000"), "/secure"},
        {"unknown user", replaced(good, "username=\"admin\"", "username=\"nobody\""), "/secure"},
    };
    // Every row is refused with the same nonce still unused.
    for (const auto& r : rows)
        EXPECT_EQ(authenticate(r.headers, v, r.target), -1) << r.what;
    // None of these used the nonce up: the right answer still gets in.
    EXPECT_EQ(authenticate(good, v), 0);
    // Only the last, good attempt succeeds, so a wrong-password refusal leaves exactly one NOK
    // notice and one verifier-failure notice; the transmitted response is never logged.
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_NOTICE, "http-auth", "DIGEST AUTH - AUTHENTICATION NOK"));
    EXPECT_TRUE(log.hasExactly(TRACE_LEVEL_NOTICE, "http-auth", "Digest verifier failed"));
    EXPECT_FALSE(log.has("Transmitted Result"));
}

TEST_F(AuthRequest, DigestTargetWithQueryAndOtherMethods)
{
    Verifier v;
    Answer a;
    a.nonce = challengeNonce();
    // The answer's uri must equal the request target byte for byte, including percent escapes and
    // the query.
    a.uri = "/p%20q?x=1&y=%41";
    a.method = HTTP_METHOD_POST;
    EXPECT_EQ(authenticate(digestLine(a), v, "/p%20q?x=1&y=%41", "POST"), 0);
    a.previousNc = "00000001";
    // The same uri and a next count, but a different method, give a different HA2 and so a wrong
    // response.
    EXPECT_EQ(authenticate(digestLine(a), v, "/p%20q?x=1&y=%41", "GET"), -1);  // HA2 holds the method
}

TEST_F(AuthRequest, OnlyZeroFromTheDigestVerifierAccepts)
{
    Verifier v;
    v.result = 1;  // stores the right HA1, answers 1
    Answer a;
    a.nonce = challengeNonce();
    EXPECT_EQ(authenticate(digestLine(a), v), -1);
    // The verifier was reached and stored a correct HA1, yet its answer of 1 still refuses.
    EXPECT_EQ(v.calls, 1);
    Verifier zero;
    EXPECT_EQ(authenticate(digestLine(a), zero), 0);  // the nonce was never used up
}

TEST_F(AuthRequest, OldNonceIsStale)
{
    Verifier v;
    Answer a;
    a.nonce = challengeNonce();
    tvrhttp::auth::clockOffsetSet(tvrhttp::auth::nonceLifetime + 1);
    Exchange ex("GET /secure HTTP/1.1\r\nHost: x\r\n" + digestLine(a) + "\r\n");
    // The answer is correct but its nonce is older than nonceLifetime.
    EXPECT_EQ(http_requestAuthenticate(&ex.rq, basicVerifier, digestVerifier, &v), -1);
    // A challenge sent right after that refusal carries the stale mark.
    EXPECT_EQ(http_replyWithAuthDigestFailed(&ex.rp, "gw", "auth"), 0);
    auto challenge = ex.replyHeaders("WWW-Authenticate");
    ASSERT_EQ(challenge.size(), 1u);
    EXPECT_NE(challenge[0].find(", stale=true"), std::string::npos) << challenge[0];
    // The mark is used once; a wrong answer with an old nonce is no stale one.
    bool stale = true;
    a.nonce = challengeNonce("gw", &stale);
    EXPECT_FALSE(stale);
    a.password = "guess";
    // The second nonce was issued at offset nonceLifetime+1 and is checked at 2*nonceLifetime+2,
    // making it nonceLifetime+1 seconds old: just past its lifetime.
    tvrhttp::auth::clockOffsetSet(2 * tvrhttp::auth::nonceLifetime + 2);
    EXPECT_EQ(authenticate(digestLine(a), v), -1);
    challengeNonce("gw", &stale);
    EXPECT_FALSE(stale);
}

// The clock moved to just before January 2038, where 32-bit seconds end: a
// nonce issued there is answered after it, and is stale once its lifetime
// has passed, as anywhere else.
TEST_F(AuthRequest, ANonceLivesAcross2038)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2^31 seconds.
    const time_t edge = time_t{1} << 31;
    // The offset is taken against the current CLOCK_MONOTONIC seconds, so the nonce is issued 10
    // seconds before the edge.
    tvrhttp::auth::clockOffsetSet(edge - 10 - ts.tv_sec);
    Verifier v;
    Answer a;
    a.nonce = challengeNonce();
    // Answered 20 seconds after issue, on the other side of the edge: still fresh.
    tvrhttp::auth::clockOffsetSet(edge + 10 - ts.tv_sec);
    EXPECT_EQ(authenticate(digestLine(a), v), 0);
    a.previousNc = "00000001";
    // Now nonceLifetime+60 seconds after issue, so the next count is refused as stale.
    tvrhttp::auth::clockOffsetSet(edge - 10 + tvrhttp::auth::nonceLifetime + 60 - ts.tv_sec);
    EXPECT_EQ(authenticate(digestLine(a), v), -1);
    bool stale = false;
    challengeNonce("gw", &stale);
    EXPECT_TRUE(stale);
}

TEST_F(AuthRequest, ManyNoncesStayBounded)
{
    Verifier v;
    // More answered nonces than the table keeps: an early nonce whose entry
    // went may not start its count again; it is stale, so the client gets a
    // new one.
    Answer first;
    first.nonce = challengeNonce();
    EXPECT_EQ(authenticate(digestLine(first), v), 0);
    using tvrhttp::auth::NonceCheck;
    // Uses the nonce table directly. Each nonce is issued, checked with count 1, accepted, and
    // then refused for reusing count 1.
    for (int i = 0; i < 1100; ++i) {
        char nonce[tvrhttp::auth::nonceLength + 1];
        ASSERT_TRUE(tvrhttp::auth::nonceIssue("gw", nonce));
        ASSERT_EQ(tvrhttp::auth::nonceCheck(nonce, "gw", "00000001"), NonceCheck::ok);
        tvrhttp::auth::nonceAccept(nonce, "00000001");
        ASSERT_EQ(tvrhttp::auth::nonceCheck(nonce, "gw", "00000001"), NonceCheck::invalid);
    }
    first.previousNc = "00000001";
    Exchange ex("GET /secure HTTP/1.1\r\nHost: x\r\n" + digestLine(first) + "\r\n");
    // The first nonce's entry was dropped to keep the table bounded. Its next count is refused and
    // the challenge marks it stale instead of letting its count restart.
    EXPECT_EQ(http_requestAuthenticate(&ex.rq, basicVerifier, digestVerifier, &v), -1);
    EXPECT_EQ(http_replyWithAuthDigestFailed(&ex.rp, "gw", "auth"), 0);
    EXPECT_NE(ex.replyHeaders("WWW-Authenticate")[0].find("stale=true"), std::string::npos);
    // New challenges are untouched by what the table let go.
    Answer fresh;
    fresh.nonce = challengeNonce();
    EXPECT_EQ(authenticate(digestLine(fresh), v), 0);
}

TEST_F(AuthRequest, BasicChallengeReply)
{
    Exchange ex("GET /secure HTTP/1.0\r\n\r\n");
    // An HTTP/1.0 reply, so the status line must read HTTP/1.0.
    http_replyVersionSet(&ex.rp, 1, 0);
    EXPECT_EQ(http_replyWithAuthBasicFailed(&ex.rp, "gw"), 0);
    const std::string page =
        "<html><head><title>Unauthorized</title></head><body><h1>401 - Unauthorized</h1></body></html>\n";
    EXPECT_EQ(page.size(), 94u);
    EXPECT_EQ(ex.written(), "HTTP/1.0 401 Unauthorized\r\nContent-Type: text/html\r\nContent-Length: 94\r\n"
                            "WWW-Authenticate: Basic realm=\"gw\"\r\n\r\n" +
                                page);
    // The challenge reply is sent in full: the reply ends in the done state.
    EXPECT_EQ(http_replyState(&ex.rp), HTTP_MSG_DONE);
}

TEST_F(AuthRequest, ChallengesRefuseValuesThatWouldBreakTheHeader)
{
    // A quote, a backslash, a line break or a null realm could break or forge the challenge
    // header. Both challenge calls refuse them and write nothing.
    for (const char* realm : {"a\"b", "a\\b", "a\r\nX: y", static_cast<const char*>(nullptr)}) {
        Exchange ex("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(http_replyWithAuthBasicFailed(&ex.rp, realm), -1);
        EXPECT_EQ(http_replyWithAuthDigestFailed(&ex.rp, realm, "auth"), -1);
        EXPECT_EQ(ex.written(), "");
    }
    Exchange ex("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The same holds for a qop value with a quote in it.
    EXPECT_EQ(http_replyWithAuthDigestFailed(&ex.rp, "gw", "auth\", x=\"y"), -1);
    EXPECT_EQ(ex.written(), "");
}

TEST_F(AuthRequest, ChallengeFailureIsReported)
{
    // A reply whose head was already sent cannot become a 401.
    Exchange ex("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    http_replyStatusCodeSet(&ex.rp, HTTP_SC_OK, nullptr);
    http_replyHeaderValueSet(&ex.rp, "Content-Length", "0");
    // The head goes out here, and the reply is finished on the next line.
    ASSERT_EQ(http_replySend(&ex.rp), 0);
    ASSERT_EQ(http_replyDone(&ex.rp), 0);
    EXPECT_EQ(http_replyWithAuthBasicFailed(&ex.rp, "gw"), -1);
    EXPECT_EQ(http_replyWithAuthDigestFailed(&ex.rp, "gw", "auth"), -1);
}

}  // namespace
