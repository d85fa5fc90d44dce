// Device tokens: a browser that logged in as a name keeps a token that
// says so, signed by this process, and a later login for that name that
// presents it is counted under that token alone (throttle.cpp), so that
// neither guesses at the name nor failures of its address keep that
// browser out. The token is "<expiry>.<id>.<mac>" in hex: the expiry on
// the monotonic clock, 12 random bytes, and an HMAC-SHA256 over both and
// the name under a key drawn when the process first needs one. The name
// is not in the token: a token tells nobody whose it is, and one made for
// another name is no token.
#include "auth/auth_internal.h"
#include "trace.h"
#include "utils/address.h"
#include "utils/utils.h"

#include <tvrhttp/cookie.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dmbus/sl/peer.h>

using namespace tvrhttp;

namespace {

constexpr time_t defaultLifetime = 30 * 24 * 60 * 60;
constexpr size_t idBytes = 12;
constexpr size_t macBytes = 16;
constexpr size_t expiryDigits = 16;
constexpr size_t tokenLength = expiryDigits + 1 + 2 * idBytes + 1 + 2 * macBytes;

struct Key {
    unsigned char bytes[32];
    bool ready = false;
};

const Key* key()
{
    static Key k;
    if (!k.ready)
        k.ready = utils_randomBytes(k.bytes, sizeof k.bytes);
    return k.ready ? &k : nullptr;
}

std::string hex(const unsigned char* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The MAC of expiry and id for user, in hex; empty without a key.
std::string mac(std::string_view expiryAndId, std::string_view user)
{
    const Key* k = key();
    if (!k)
        return {};
    std::string input = "device token";
    input += '\0';
    input += expiryAndId;
    input += '\0';
    input += user;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool made = HMAC(EVP_sha256(), k->bytes, sizeof k->bytes, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size(), digest, &len) &&
                len >= macBytes;
    std::string out = made ? hex(digest, macBytes) : std::string();
    OPENSSL_cleanse(digest, sizeof digest);
    return out;
}

bool hexDigits(std::string_view text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The one valid token for user among the values of the device cookie.
std::string presentedTokenId(http_authCookie_t* auth, http_request_t* rq, std::string_view user)
{
    if (!auth->deviceCookieName)
        return {};
    std::vector<std::string> values;
    if (auth::cookieValues(rq, auth->deviceCookieName, values) != auth::Cookies::one)
        return {};
    return auth::deviceTokenId(values.front(), user);
}

}  // namespace

namespace tvrhttp::auth {

std::string deviceTokenIssue(std::string_view user, time_t lifetime)
{
    unsigned char id[idBytes];
    if (!utils_randomBytes(id, sizeof id))
        return {};
    char expiry[expiryDigits + 1];
    snprintf(expiry, sizeof expiry, "%016llx", static_cast<unsigned long long>(now() + lifetime));
    std::string token = std::string(expiry) + '.' + hex(id, sizeof id);
    std::string signature = mac(token, user);
    if (signature.empty())
        return {};
    return token + '.' + signature;
}

std::string deviceTokenId(std::string_view token, std::string_view user)
{
    if (token.size() != tokenLength || token[expiryDigits] != '.' || token[tokenLength - 2 * macBytes - 1] != '.' ||
        !hexDigits(token.substr(0, expiryDigits)) || !hexDigits(token.substr(expiryDigits + 1, 2 * idBytes)))
        return {};
    std::string_view signed_ = token.substr(0, tokenLength - 2 * macBytes - 1);
    std::string expected = mac(signed_, user);
    if (expected.empty() || !sameText(token.substr(signed_.size() + 1), expected))
        return {};
    unsigned long long expiry = strtoull(std::string(token.substr(0, expiryDigits)).c_str(), nullptr, 16);
    if (expiry <= static_cast<unsigned long long>(now()))
        return {};
    return std::string(token.substr(expiryDigits + 1, 2 * idBytes));
}

void deviceTokenGive(http_authCookie_t* auth, http_reply_t* rp, const LoginKeys& keys, const std::string& user)
{
    if (!auth->deviceCookieName || !keys.token.empty())
        return;
    time_t lifetime = auth->deviceTokenLifetime > 0 ? auth->deviceTokenLifetime : defaultLifetime;
    std::string token;
    try {
        token = deviceTokenIssue(user, lifetime);
    } catch (...) {
    }
    if (token.empty()) {
        // The login stands; the browser just gets no token this time.
        HT_ERROR(zone::auth, "unable to make a device token");
        return;
    }
    http_hdrSetCookie_t setCookie;
    http_hdrSetCookieInitialize(&setCookie);
    if (http_cookieSet(&setCookie, auth->deviceCookieName, token.c_str(), auth->path, time(nullptr) + lifetime) != 0) {
        HT_ERROR(zone::auth, "unable to set the device token cookie");
    } else {
        // Never read by scripts, never sent along with another site's
        // request: only this site's own login sends it.
        setCookie.cookies->httpOnly = true;
        setCookie.cookies->sameSite = HTTP_COOKIE_SAMESITE_STRICT;
        setCookie.cookies->secure = auth->secure;
        if (http_replyHeaderSet(rp, &setCookie.header) != 0)
            HT_NOTICE(zone::auth, "unable to set cookie header");
    }
    http_hdrSetCookieCleanup(&setCookie);
    explicit_bzero(token.data(), token.size());
}

LoginKeys loginKeysOf(http_authCookie_t* auth, http_request_t* rq, std::string_view user)
{
    peer_info_t* peer = http_requestPeer(rq);
    std::string address = clientAddressOf(peer ? peer_getFd(peer) : -1).text();
    return loginKeys(address, user, presentedTokenId(auth, rq, user));
}

}  // namespace tvrhttp::auth
