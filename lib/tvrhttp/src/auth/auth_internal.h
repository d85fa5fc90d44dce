// The auth unit's shared pieces: hashing, the server's nonces, and the
// checks of texts that go into header values.
#pragma once

#include <tvrhttp/auth.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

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
// client's address, that address with the name, and the name), whether a
// check may go now (go: it counts as under way until loginEnd), and a
// check's outcome, which gives a refusal the ms before that client may try
// the name again.
struct LoginKeys {
    std::string address, pair, name;
};
enum class Admit { go, wait, busy };
LoginKeys loginKeys(http_request_t* rq, const char* user);
Admit loginAdmit(http_authCookie_t* auth, const LoginKeys& keys, unsigned* waitMs);
unsigned loginEnd(http_authCookie_t* auth, const LoginKeys& keys, bool accepted);
uint64_t loginDelayMax(const http_authCookie_t* auth);
// The area's private state (checks.cpp): its failure records (NULL when
// there is no memory for them), and forgetting them and the checks under
// way (these end unanswered).
struct Record {
    unsigned failures = 0;
    uint64_t until = 0;  // no check of this key before (ms)
    uint64_t last = 0;   // the last failure (ms)
    unsigned inFlight = 0;
};
std::unordered_map<std::string, Record>* areaRecords(http_authCookie_t* auth);
void loginsForget(http_authCookie_t* auth);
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
