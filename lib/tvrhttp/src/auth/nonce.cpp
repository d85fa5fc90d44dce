// The server's Digest nonces. A nonce is its issue time, a random part and
// a MAC over both and the realm under a key of this process, so nothing is
// kept per challenge and a nonce cannot be made up or moved to another
// realm. What is kept is the highest nonce count accepted per nonce, in a
// bounded table, so an answer cannot be sent twice.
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
#include <sys/random.h>
#include <unordered_map>

namespace tvrhttp::auth {

namespace {

constexpr size_t timeDigits = 8;   // hex seconds of the monotonic clock
constexpr size_t randomChars = 8;  // separates challenges of one second
constexpr size_t macChars = nonceLength - timeDigits - randomChars;
constexpr size_t maxTracked = 1024;
constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

time_t offset = 0;

struct Key {
    unsigned char bytes[32];
    bool ready = false;
};

const Key* key()
{
    static Key k;
    if (!k.ready) {
        size_t got = 0;
        while (got < sizeof k.bytes) {
            ssize_t n = getrandom(k.bytes + got, sizeof k.bytes - got, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return nullptr;
            }
            got += static_cast<size_t>(n);
        }
        k.ready = true;
    }
    return &k;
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
};

// Counts per nonce, and the nonces in the order they were first answered.
struct Table {
    std::unordered_map<std::string, Tracked> counts;
    std::deque<std::string> order;
    // Nonces issued up to this time may have lost their entry: they are
    // treated as stale, so a count can never start over.
    time_t forgottenUpTo = -1;
};

Table& table()
{
    static Table t;
    return t;
}

bool parseTime(std::string_view text, time_t* out)
{
    time_t t = 0;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0)
            return false;
        t = t * 16 + v;
    }
    *out = t;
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
            if (!expired && it->second.issued > t.forgottenUpTo)
                t.forgottenUpTo = it->second.issued;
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
    snprintf(out, timeDigits + 1, "%08lx", static_cast<unsigned long>(now()) & 0xffffffffUL);
    if (utils_generateRandomString(out + timeDigits, randomChars) != 0)
        return false;
    if (!mac(std::string_view(out, timeDigits + randomChars), realm, out + timeDigits + randomChars))
        return false;
    out[nonceLength] = '\0';
    return true;
}

NonceCheck nonceCheck(std::string_view nonce, std::string_view realm, std::string_view nc)
{
    if (nonce.size() != nonceLength)
        return NonceCheck::invalid;
    char expected[macChars];
    if (!mac(nonce.substr(0, timeDigits + randomChars), realm, expected) ||
        !sameText(nonce.substr(timeDigits + randomChars), std::string_view(expected, macChars)))
        return NonceCheck::invalid;
    time_t issued;
    unsigned long count;
    if (!parseTime(nonce.substr(0, timeDigits), &issued) || !parseCount(nc, &count))
        return NonceCheck::invalid;
    time_t current = now();
    prune(current);
    if (current - issued > nonceLifetime || issued > current)
        return NonceCheck::stale;
    const Table& t = table();
    auto it = t.counts.find(std::string(nonce));
    if (it == t.counts.end())
        return issued <= t.forgottenUpTo ? NonceCheck::stale : NonceCheck::ok;
    return count > it->second.highest ? NonceCheck::ok : NonceCheck::invalid;
}

void nonceAccept(std::string_view nonce, std::string_view nc)
{
    unsigned long count;
    time_t issued;
    if (!parseCount(nc, &count) || !parseTime(nonce.substr(0, timeDigits), &issued))
        return;
    Table& t = table();
    try {
        auto [it, fresh] = t.counts.try_emplace(std::string(nonce));
        if (fresh) {
            it->second.issued = issued;
            t.order.emplace_back(nonce);
        }
        if (count > it->second.highest)
            it->second.highest = count;
        prune(now());
    } catch (...) {
        // Without room to record the count, the nonce may not be used again.
        t.counts.erase(std::string(nonce));
        if (issued > t.forgottenUpTo)
            t.forgottenUpTo = issued;
    }
}

}  // namespace tvrhttp::auth
