// Device tokens: a browser that logged in as a name keeps a token that
// says so, signed with the area's key, and a later login for that name
// that presents it is counted under that token alone (throttle.cpp), so
// that neither guesses at the name nor failures of its address keep that
// browser out. The token is "<expiry>.<id>.<mac>" in hex: the expiry in
// seconds of the wall clock (as the cookie's), 12 random bytes, and an
// HMAC-SHA256 over both and the name under the key, which outlives the
// process when the area names its file (device_token_key.cpp). The name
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

#include <algorithm>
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
constexpr time_t maxLifetime = 3650 * time_t{24 * 60 * 60};
constexpr size_t idBytes = 12;
constexpr size_t macBytes = 16;
constexpr size_t expiryDigits = 16;
constexpr size_t tokenLength = expiryDigits + 1 + 2 * idBytes + 1 + 2 * macBytes;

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
std::string mac(http_authCookie_t* auth, std::string_view expiryAndId, std::string_view user)
{
    const unsigned char* k = auth::deviceKey(auth);
    if (!k)
        return {};
    std::string input = "device token";
    input += '\0';
    input += expiryAndId;
    input += '\0';
    input += user;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool made = HMAC(EVP_sha256(), k, auth::deviceKeyBytes, reinterpret_cast<const unsigned char*>(input.data()),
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
    return auth::deviceTokenId(auth, values.front(), user);
}

}  // namespace

namespace tvrhttp::auth {

std::string deviceTokenIssue(http_authCookie_t* auth, std::string_view user, time_t expiry)
{
    unsigned char id[idBytes];
    if (expiry <= 0 || !utils_randomBytes(id, sizeof id))
        return {};
    char digits[expiryDigits + 1];
    snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(expiry));
    std::string token = std::string(digits) + '.' + hex(id, sizeof id);
    std::string signature = mac(auth, token, user);
    if (signature.empty())
        return {};
    return token + '.' + signature;
}

std::string deviceTokenId(http_authCookie_t* auth, std::string_view token, std::string_view user)
{
    if (token.size() != tokenLength || token[expiryDigits] != '.' || token[tokenLength - 2 * macBytes - 1] != '.' ||
        !hexDigits(token.substr(0, expiryDigits)) || !hexDigits(token.substr(expiryDigits + 1, 2 * idBytes)))
        return {};
    std::string_view signed_ = token.substr(0, tokenLength - 2 * macBytes - 1);
    std::string expected = mac(auth, signed_, user);
    if (expected.empty() || !sameText(token.substr(signed_.size() + 1), expected))
        return {};
    unsigned long long expiry = strtoull(std::string(token.substr(0, expiryDigits)).c_str(), nullptr, 16);
    time_t current = wallNow();
    if (current < 0 || expiry <= static_cast<unsigned long long>(current))
        return {};
    return std::string(token.substr(expiryDigits + 1, 2 * idBytes));
}

void deviceTokenGive(http_authCookie_t* auth, http_reply_t* rp, const LoginKeys& keys, const std::string& user)
{
    if (!auth->deviceCookieName || !keys.token.empty())
        return;
    // A lifetime past ten years is taken as ten: the sum stays in range.
    time_t lifetime = auth->deviceTokenLifetime > 0 ? std::min(auth->deviceTokenLifetime, maxLifetime) : defaultLifetime;
    time_t expiry = wallNow() + lifetime;
    std::string token;
    try {
        token = deviceTokenIssue(auth, user, expiry);
    } catch (...) {
    }
    if (token.empty()) {
        // The login stands; the browser just gets no token this time.
        HT_ERROR(zone::auth, "unable to make a device token");
        return;
    }
    http_hdrSetCookie_t setCookie;
    http_hdrSetCookieInitialize(&setCookie);
    if (http_cookieSet(&setCookie, auth->deviceCookieName, token.c_str(), auth->path, expiry) != 0) {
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
