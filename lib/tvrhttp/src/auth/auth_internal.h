// The auth unit's shared pieces: hashing, the server's nonces, and the
// checks of texts that go into header values.
#pragma once

#include <tvrhttp/auth.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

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
    uint64_t window = 0;  // 1 + the window of the name's that counts the check; 0: none
};
enum class Admit { go, wait, busy };
// How a check ended: the verifier accepted or refused the credentials, or
// the check could not be made (no memory, the verifier's service out of
// reach): that counts for nobody.
enum class Verdict { accepted, refused, unchecked };
// address: the client's (tvrhttp::ClientAddress::text); tokenId: the id of
// a valid device token for user, or empty.
LoginKeys loginKeys(std::string_view address, std::string_view user, std::string_view tokenId);
// The name's key of user (LoginKeys::name).
std::string loginNameKey(std::string_view user);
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
// The hash of the tables' keys, under a key drawn once per process: nobody
// chooses names that fall together.
struct KeyedHash {
    size_t operator()(const std::string& key) const;
    static uint64_t full(std::string_view key);  // all 64 bits, on every target
};
// The failure records of one area, bounded: see throttle.cpp.
class Throttle {
public:
    Throttle() = default;
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;
    // Records at most: of addresses and pairs; refused checks (and
    // those under way) of one name in a window of the longest delay; of
    // device tokens, and of one name's tokens (its other tokens share
    // one). Tests make them small.
    size_t limit = 4096;
    unsigned nameChecks = 65;
    size_t tokenLimit = 256;
    size_t nameTokens = 16;
    // keys may be rewritten: to the name's shared token record when the
    // token's own is not to be had, without the token when it stands for
    // nothing.
    Admit admit(const http_authCookie_t* auth, LoginKeys& keys, uint64_t now, unsigned* waitMs);
    unsigned end(const http_authCookie_t* auth, const LoginKeys& keys, Verdict verdict, uint64_t now);
    size_t records() const { return keys_.records.size(); }
    size_t tokens() const { return tokens_.records.size(); }
    // Whether the table holds a record of key (an address's or a pair's,
    // as loginKeys makes them; tests).
    bool holds(const std::string& key) const { return keys_.records.count(key) != 0; }
    // Whether name (a key as loginKeys makes it) counts as guessed.
    bool guessed(const http_authCookie_t* auth, const std::string& name, uint64_t now);
    // A place among the checks that wait for name, while it holds fewer
    // than part; and its return.
    bool placeTake(const std::string& name, unsigned part);
    void placeGive(const std::string& name);

private:
    struct Entry;
    // The records room may be made from, the one touched longest ago first.
    struct Queue {
        Entry* head = nullptr;
        Entry* tail = nullptr;
    };
    struct Entry {
        Record r;
        const std::string* key = nullptr;
        Entry* prev = nullptr;
        Entry* next = nullptr;
        Queue* queue = nullptr;
        bool pinned = false;  // held by the admission under way
    };
    // A bounded table of records: of addresses and pairs, or of device
    // tokens (a token's key ends with its name's), with the queues room is
    // made from: records of one failure first, then the others.
    struct Table {
        std::unordered_map<std::string, Entry, KeyedHash> records;
        Queue light, heavy;
    };
    // What the names that fall on one counter did: their failures, their
    // checks in the window numbered window and in the one before, and the
    // places their checks hold among the waiting ones. A name has two
    // counters, and counts as what the lesser says.
    struct NameCount {
        uint32_t last = 0;  // the last failure (s)
        uint32_t window = 0;
        uint16_t failures = 0;
        uint16_t current = 0;
        uint16_t previous = 0;
        uint16_t placed = 0;
    };
    using Counters = std::array<NameCount*, 2>;
    static constexpr size_t nameSlots = 4096;
    // name's counters; with now, what they counted forgotten once old, and
    // their windows moved on to now's.
    Counters counters(const std::string& name);
    Counters counters(const std::string& name, uint64_t now, uint64_t window);
    Entry* find(Table& t, const std::string& key);
    // Found, unless what it counted is forgotten (then it goes).
    Entry* look(Table& t, const std::string& key, uint64_t now);
    Entry& create(Table& t, const std::string& key);
    void place(Table& t, Entry& e);
    static void unlist(Entry& e);
    void drop(Table& t, Entry& e);
    void tidy(Table& t, Entry* e);
    // Whether needed more records fit in t's limit, after room was made
    // from the ones that carry least; for a token's record of name, only
    // from a name that holds more than name would (any, for a name that
    // holds none).
    bool room(Table& t, size_t limit, size_t needed, uint64_t now, const std::string* name = nullptr);
    Admit admitToken(const http_authCookie_t* auth, LoginKeys& keys, uint64_t now, unsigned* waitMs);
    unsigned endToken(const http_authCookie_t* auth, const LoginKeys& keys, Verdict verdict, uint64_t now);
    // The records of device tokens each name holds (its shared one
    // included), and whether it holds its shared one.
    struct Held {
        size_t records = 0;
        bool shared = false;
    };
    NameCount names_[nameSlots];
    Table keys_, tokens_;
    std::unordered_map<std::string, Held, KeyedHash> tokenNames_;
};
// The area's private state (checks.cpp): its failure records (NULL when
// there is no memory for them), and forgetting them and the checks under
// way (these end unanswered).
Throttle* areaThrottle(http_authCookie_t* auth);
void loginsForget(http_authCookie_t* auth);

// The device tokens' key of an area (device_token_key.cpp), and the file
// it was read from, known by what fstat says of it (its rights and owner
// too: a chmod or chown changes nothing else). After a failed reading the
// bytes of the last good one stay, unused, to tell a mended file from a
// new key.
inline constexpr size_t deviceKeyBytes = 32;
struct DeviceKey {
    unsigned char bytes[deviceKeyBytes] = {};
    bool ready = false;
    bool failed = false;  // the last reading failed, and was said
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime = {};
    timespec ctime = {};
    mode_t mode = 0;
    uid_t uid = 0;
    DeviceKey() = default;
    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;
    ~DeviceKey();
};
// The area's key state (checks.cpp); NULL without memory.
DeviceKey* areaDeviceKey(http_authCookie_t* auth);
// The key of auth's tokens: its file's (read again when another file
// stands at its path), or the process's without one; NULL when there is
// none to be had, why in reason.
const unsigned char* deviceKey(http_authCookie_t* auth, std::string* reason = nullptr);
// The wall clock (seconds), moved by clockOffsetSet too.
time_t wallNow();

// Device tokens (device_token.cpp): a new token for user (empty on
// failure), and the id of a token that is ours, for user and unexpired
// (empty otherwise).
std::string deviceTokenIssue(http_authCookie_t* auth, std::string_view user, time_t expiry);
std::string deviceTokenId(http_authCookie_t* auth, std::string_view token, std::string_view user);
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
