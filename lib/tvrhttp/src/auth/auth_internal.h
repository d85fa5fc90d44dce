// The auth unit's shared pieces: hashing, the server's nonces, and the
// checks of texts that go into header values.
#pragma once

#include <tvrhttp/auth.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

extern "C" {

// The Digest response of the record (HA2 from httpMethod and uri), 32
// lower-case hex digits in a new text; NULL when a field is missing.
char* http_generateDigestCompleteHash(http_hdrAuthorizationDigest_t* auth);
// The Digest branch of the parser.
int auth_hdrFactoryAuthorizationDigest(http_hdrAuthorization_t* hdr, char* value);
// 16 digest bytes as 32 lower-case hex digits and a NUL (33 bytes).
bool auth_getStringResult(const unsigned char* signature, char* strResult);

}  // extern "C"

namespace tvrhttp::auth {

// Equal length and equal bytes, in a time that depends on the length only.
bool sameText(std::string_view a, std::string_view b);
// A value that may stand inside a quoted string once escaped: no control
// character.
bool quotableText(std::string_view text);
// text with '"' and '\' escaped.
std::string quoted(std::string_view text);

// MD5 of the parts joined by ':' as 32 lower-case hex digits; false when
// the digest cannot be made.
bool md5Hex(std::initializer_list<std::string_view> parts, char out[33]);

// Server nonces: 34 letters and digits that carry their issue time, their
// number in the order of issue and a MAC over both and the realm under a
// key drawn when the process first needs one. Nothing is stored per
// challenge.
inline constexpr size_t nonceLength = 34;
inline constexpr long nonceLifetime = 300;  // seconds
bool nonceIssue(std::string_view realm, char out[nonceLength + 1]);
enum class NonceCheck { ok, stale, invalid };
// Whether nonce is ours for realm and still fresh, and nc (8 hex digits)
// is above every count accepted for it; nothing is recorded.
NonceCheck nonceCheck(std::string_view nonce, std::string_view realm, std::string_view nc);
// Records nc as accepted for nonce.
void nonceAccept(std::string_view nonce, std::string_view nc);
// The clock the nonces and sessions read (monotonic seconds); tests move it.
time_t now();
uint64_t nowMs(); // the same clock in milliseconds
void clockOffsetSet(time_t seconds);
// Forgets every recorded nonce count (tests).
void nonceForget();

// Failed logins (throttle.cpp): the records a check is counted under (its
// client's address, that address with the name, the name, and the device
// token it presented for that name, if any), whether a check may go now
// (go: it counts as under way until it ends), and a check's verdict, which
// gives a refusal the ms before that client may try the name again.
struct LoginKeys {
    std::string address, pair, name, token;
};
enum class Admit { go, wait, busy };
// How a check ended: the verifier accepted or refused the credentials, or
// the check could not be made (no memory, the verifier's service out of
// reach): that counts for nobody.
enum class Verdict { accepted, refused, unchecked };
// address: the client's (tvrhttp::ClientAddress::text); tokenId: the id of
// a valid device token for user, or empty.
LoginKeys loginKeys(std::string_view address, std::string_view user, std::string_view tokenId);
// The keys of rq's client for user, with the device token rq presents when
// it is valid for user (device_token.cpp).
LoginKeys loginKeysOf(http_authCookie_t* auth, http_request_t* rq, std::string_view user);
Admit loginAdmit(http_authCookie_t* auth, LoginKeys& keys, unsigned* waitMs);
unsigned loginEnd(http_authCookie_t* auth, const LoginKeys& keys, Verdict verdict);
uint64_t loginDelayMax(const http_authCookie_t* auth);
struct Record {
    unsigned failures = 0;
    uint64_t until = 0;  // no check of this key before (ms)
    uint64_t last = 0;   // the last failure (ms)
    unsigned inFlight = 0;
};
// The failure records of one area, bounded: see throttle.cpp.
class Throttle {
public:
    // Records at most, the overflow ones aside: of addresses, pairs and
    // names, and of device tokens. Tests make them small.
    size_t limit = 4096;
    size_t tokenLimit = 256;
    // keys may be rewritten: to the overflow records when the client's own
    // find no room, without the token when it stands for nothing.
    Admit admit(const http_authCookie_t* auth, LoginKeys& keys, uint64_t now, unsigned* waitMs);
    unsigned end(const http_authCookie_t* auth, const LoginKeys& keys, Verdict verdict, uint64_t now);
    size_t records() const { return records_.size(); }
    size_t tokens() const { return tokens_.size(); }

private:
    using Records = std::unordered_map<std::string, Record>;
    Records& tableOf(const std::string& key);
    Record* find(const std::string& key);
    // Never erases: room is made before.
    Record& create(const std::string& key);
    // Whether needed more records fit in table, after the forgotten ones
    // went; the only place records are erased besides tidy.
    bool room(Records& table, size_t limit, size_t needed, uint64_t now);
    // A record that counts nothing and holds nothing goes.
    void tidy(const std::string& key);
    Admit admitToken(const http_authCookie_t* auth, LoginKeys& keys, uint64_t now, unsigned* waitMs);
    Records records_, tokens_, overflow_;
    uint64_t recordsSweptAt_ = 0, tokensSweptAt_ = 0;
};
// The area's private state (checks.cpp): its failure records (NULL when
// there is no memory for them), and forgetting them and the checks under
// way (these end unanswered).
Throttle* areaThrottle(http_authCookie_t* auth);
void loginsForget(http_authCookie_t* auth);

// Device tokens (device_token.cpp): a new token for user (empty on
// failure), and the id of a token that is ours, for user and unexpired
// (empty otherwise).
std::string deviceTokenIssue(std::string_view user, time_t lifetime);
std::string deviceTokenId(std::string_view token, std::string_view user);
// After an accepted login of user that presented no valid token: a new
// token's cookie in rp, when the area gives tokens.
void deviceTokenGive(http_authCookie_t* auth, http_reply_t* rp, const LoginKeys& keys, const std::string& user);

// Every value of the cookie name in rq's Cookie lines.
enum class Cookies { noHeader, absent, one, twice };
Cookies cookieValues(http_request_t* rq, const char* name, std::vector<std::string>& values);
// Opens a session for user and adds its cookie to rp; NULL on failure.
http_authSession_t* openSession(http_authCookie_t* auth, http_reply_t* rp, const std::string& user);
// The session a request's cookie names (found), none (a stale one's
// removal added to rp), or refused (the cookie given twice).
enum class Lookup { found, none, refused };
Lookup lookUp(http_authCookie_t* auth, http_request_t* rq, http_reply_t* rp, http_authSession_t** session);
// The user name and password of a login form (rq a POST of
// application/x-www-form-urlencoded, form its body); false when it is none.
bool formCredentials(http_request_t* rq, std::string_view form, std::string& user, std::string& password);

// The stale mark a Digest refusal leaves for the next challenge: keyed by
// the peer both the request and its reply carry.
void staleMark(const void* peer, bool stale);
bool staleTake(const void* peer);

}  // namespace tvrhttp::auth
