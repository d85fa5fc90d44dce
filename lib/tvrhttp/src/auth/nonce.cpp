// The server's Digest nonces. A nonce is its issue time, its number in the
// order of issue, and a MAC over both and the realm under a key of this
// process, so nothing is kept per challenge and a nonce cannot be made up or
// moved to another realm. What is kept is the highest nonce count accepted
// per nonce, in a bounded table, so an answer cannot be sent twice.
#include "auth/auth_internal.h"
#include "trace.h"
#include "utils/utils.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <unordered_map>

namespace tvrhttp::auth {

namespace {

constexpr size_t timeDigits = 8;   // hex seconds of the monotonic clock
constexpr size_t numberDigits = 8;  // hex, the order of issue
constexpr size_t macChars = nonceLength - timeDigits - numberDigits;
constexpr size_t maxTracked = 1024;
constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

time_t offset = 0;

struct Key {
    unsigned char bytes[32];
    bool ready = false;
    uint32_t next = 0;  // number of the next nonce
};

Key& keyState()
{
    static Key k;
    return k;
}

bool draw(Key& k)
{
    k.ready = utils_randomBytes(k.bytes, sizeof k.bytes);
    return k.ready;
}

const Key* key()
{
    Key& k = keyState();
    return k.ready || draw(k) ? &k : nullptr;
}

// The MAC part for the time and random characters of a nonce and realm.
bool mac(std::string_view head, std::string_view realm, char out[macChars])
{
    const Key* k = key();
    if (!k)
        return false;
    std::string input(head);
    input += '\0';
    input += realm;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), k->bytes, sizeof k->bytes, reinterpret_cast<const unsigned char*>(input.data()),
              input.size(), digest, &len) ||
        len < macChars)
        return false;
    // 62 letters and digits: each character keeps almost six bits of the MAC.
    for (size_t i = 0; i < macChars; ++i)
        out[i] = alphabet[digest[i] % (sizeof alphabet - 1)];
    OPENSSL_cleanse(digest, sizeof digest);
    return true;
}

struct Tracked {
    unsigned long highest = 0;
    time_t issued = 0;
    int64_t number = 0;
};

// Counts per nonce, and the nonces in the order they were first answered.
struct Table {
    std::unordered_map<std::string, Tracked> counts;
    std::deque<std::string> order;
    // Nonces numbered up to this one may have lost their entry: they are
    // treated as stale, so a count can never start over. A new nonce is
    // numbered above every one issued before.
    int64_t forgottenUpTo = -1;
};

Table& table()
{
    static Table t;
    return t;
}

bool parseHex(std::string_view text, int64_t* out)
{
    int64_t t = 0;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0)
            return false;
        t = t * 16 + v;
    }
    *out = t;
    return true;
}

// Issue time and number of a nonce of ours.
bool parseNonce(std::string_view nonce, time_t* issued, int64_t* number)
{
    int64_t t;
    if (nonce.size() != nonceLength || !parseHex(nonce.substr(0, timeDigits), &t) ||
        !parseHex(nonce.substr(timeDigits, numberDigits), number))
        return false;
    *issued = static_cast<time_t>(t);
    return true;
}

bool parseCount(std::string_view nc, unsigned long* out)
{
    if (nc.size() != 8)
        return false;
    unsigned long v = 0;
    for (char c : nc) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0)
            return false;
        v = v * 16 + static_cast<unsigned long>(d);
    }
    *out = v;
    return v > 0;
}

void prune(time_t current)
{
    Table& t = table();
    while (!t.order.empty()) {
        auto it = t.counts.find(t.order.front());
        bool expired = it == t.counts.end() || current - it->second.issued > nonceLifetime;
        if (!expired && t.order.size() <= maxTracked)
            break;
        if (it != t.counts.end()) {
            if (!expired && it->second.number > t.forgottenUpTo)
                t.forgottenUpTo = it->second.number;
            t.counts.erase(it);
        }
        t.order.pop_front();
    }
}

}  // namespace

time_t now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + offset;
}

uint64_t nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec + offset) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

time_t wallNow()
{
    return time(nullptr) + offset;
}

void clockOffsetSet(time_t seconds)
{
    offset = seconds;
}

void nonceForget()
{
    Table& t = table();
    t.counts.clear();
    t.order.clear();
    t.forgottenUpTo = -1;
}

bool nonceIssue(std::string_view realm, char out[nonceLength + 1])
{
    Key& k = keyState();
    // Numbers run out after 2^32 challenges: a new key then makes every
    // older nonce unknown, so none can start its count again.
    if (!k.ready || k.next == UINT32_MAX) {
        if (!draw(k))
            return false;
        k.next = 0;
        nonceForget();
    }
    snprintf(out, timeDigits + numberDigits + 1, "%08lx%08lx", static_cast<unsigned long>(now()) & 0xffffffffUL,
             static_cast<unsigned long>(k.next++));
    if (!mac(std::string_view(out, timeDigits + numberDigits), realm, out + timeDigits + numberDigits))
        return false;
    out[nonceLength] = '\0';
    return true;
}

NonceCheck nonceCheck(std::string_view nonce, std::string_view realm, std::string_view nc)
{
    if (nonce.size() != nonceLength)
        return NonceCheck::invalid;
    char expected[macChars];
    if (!mac(nonce.substr(0, timeDigits + numberDigits), realm, expected) ||
        !sameText(nonce.substr(timeDigits + numberDigits), std::string_view(expected, macChars)))
        return NonceCheck::invalid;
    time_t issued;
    int64_t number;
    unsigned long count;
    if (!parseNonce(nonce, &issued, &number) || !parseCount(nc, &count))
        return NonceCheck::invalid;
    time_t current = now();
    prune(current);
    if (current - issued > nonceLifetime || issued > current)
        return NonceCheck::stale;
    const Table& t = table();
    auto it = t.counts.find(std::string(nonce));
    if (it == t.counts.end())
        return number <= t.forgottenUpTo ? NonceCheck::stale : NonceCheck::ok;
    return count > it->second.highest ? NonceCheck::ok : NonceCheck::invalid;
}

void nonceAccept(std::string_view nonce, std::string_view nc)
{
    unsigned long count;
    time_t issued;
    int64_t number;
    if (!parseCount(nc, &count) || !parseNonce(nonce, &issued, &number))
        return;
    Table& t = table();
    try {
        auto [it, fresh] = t.counts.try_emplace(std::string(nonce));
        if (fresh) {
            it->second.issued = issued;
            it->second.number = number;
            t.order.emplace_back(nonce);
        }
        if (count > it->second.highest)
            it->second.highest = count;
        prune(now());
    } catch (...) {
        // Without room to record the count, the nonce may not be used again.
        t.counts.erase(std::string(nonce));
        if (number > t.forgottenUpTo)
            t.forgottenUpTo = number;
    }
}

}  // namespace tvrhttp::auth
