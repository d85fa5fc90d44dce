// Reading an Authorization value: Basic and Tvr credentials, and the
// parameters of a Digest answer.
#include "auth/auth_internal.h"
#include "trace.h"
#include "utils/utils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

using namespace tvrhttp;

namespace {

// Longest Digest parameter value accepted.
constexpr size_t maxValue = 599;

http_hdrAuthorization_t* record(http_header_t* h)
{
    return reinterpret_cast<http_hdrAuthorization_t*>(h);
}

// Whether value starts with the scheme word (any letter case) followed by a
// blank or the end; rest then points at the credentials.
bool scheme(const char* value, const char* word, const char** rest)
{
    size_t n = strlen(word);
    if (strncasecmp(value, word, n) != 0 || (value[n] != ' ' && value[n] != '\0'))
        return false;
    *rest = value + n;
    return true;
}

void wipeFree(char* text, size_t len)
{
    if (text)
        explicit_bzero(text, len);
    free(text);
}

int parseBasic(http_hdrAuthorization_t* hdr, const char* value, const char* rest)
{
    hdr->type = HTTP_AUTH_BASIC;
    HT_INFO(zone::auth, "handling basic authorization");
    if (*rest != ' ') {
        HT_NOTICE(zone::auth, "unable to parse basic Authorization header");
        return -1;
    }
    const char* b64 = rest + 1;
    while (*b64 == ' ')
        ++b64;
    size_t b64Len = strlen(b64);
    while (b64Len && b64[b64Len - 1] == ' ')
        --b64Len;
    char* decoded = nullptr;
    size_t len = 0;
    hdr->info.basic.username = nullptr;
    hdr->info.basic.password = nullptr;
    if (utils_base64Decode(b64, b64Len, &decoded, &len) != 0) {
        // A challenge (Basic realm="x") read on a client: no credentials.
        HT_INFO(zone::auth, "Client authentification header");
        return 0;
    }
    HT_INFO(zone::auth, "Server authentification header");
    char* colon = static_cast<char*>(memchr(decoded, ':', len));
    // A NUL inside would cut the name or the password short unseen.
    if (!colon || memchr(decoded, '\0', len)) {
        HT_NOTICE(zone::auth, "no ':' found in string, this is not a valid base64 encoded string");
        wipeFree(decoded, len);
        return -1;
    }
    *colon = '\0';
    char* password = strdup(colon + 1);
    if (!password) {
        wipeFree(decoded, len);
        return -1;
    }
    hdr->info.basic.username = decoded;
    hdr->info.basic.password = password;
    (void)value;
    return 0;
}

char** digestField(http_hdrAuthorizationDigest_t* d, std::string_view key)
{
    struct Field {
        const char* name;
        char* http_hdrAuthorizationDigest_t::*member;
    };
    static constexpr Field fields[] = {
        {"username", &http_hdrAuthorizationDigest_t::username}, {"realm", &http_hdrAuthorizationDigest_t::realm},
        {"nonce", &http_hdrAuthorizationDigest_t::nonce},       {"uri", &http_hdrAuthorizationDigest_t::uri},
        {"qop", &http_hdrAuthorizationDigest_t::qop},           {"nc", &http_hdrAuthorizationDigest_t::nc},
        {"cnonce", &http_hdrAuthorizationDigest_t::cnonce},     {"response", &http_hdrAuthorizationDigest_t::response},
        {"opaque", &http_hdrAuthorizationDigest_t::opaque},
    };
    for (const auto& f : fields)
        if (key == f.name)
            return &(d->*f.member);
    return nullptr;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The quoted string at p (its opening quote) without its quotes and with
// its '\' escapes undone, appended to value; p moves past the closing
// quote. false when there is none.
bool auth_removeQuotes(const char*& p, std::string& value)
{
    for (++p; *p != '"'; ++p) {
        if (!*p)
            return false;
        if (*p == '\\' && p[1])
            ++p;
        value += *p;
    }
    ++p;
    return true;
}

// One parameter "key = value" from p (after blanks and commas), value a
// token or a quoted string with '\' escapes. Moves p past it. 1 with key
// and value, 0 at the end, -1 for a malformed text.
int nextParameter(const char*& p, std::string& key, std::string& value, bool& hasValue)
{
    while (isBlank(*p) || *p == ',')
        ++p;
    if (!*p)
        return 0;
    const char* k = p;
    while (*p && *p != '=' && *p != ',' && !isBlank(*p))
        ++p;
    key.assign(k, static_cast<size_t>(p - k));
    while (isBlank(*p))
        ++p;
    value.clear();
    hasValue = *p == '=';
    if (!hasValue)
        return *p == ',' || !*p ? 1 : -1;
    ++p;
    while (isBlank(*p))
        ++p;
    if (*p == '"') {
        if (!auth_removeQuotes(p, value))
            return -1;
    } else {
        while (*p && *p != ',' && !isBlank(*p))
            value += *p++;
    }
    while (isBlank(*p))
        ++p;
    return *p == ',' || !*p ? 1 : -1;
}

}  // namespace

extern "C" {

int auth_hdrFactoryAuthorizationDigest(http_hdrAuthorization_t* hdr, char* value)
{
    hdr->type = HTTP_AUTH_DIGEST;
    http_hdrAuthorizationDigest_t* d = &hdr->info.digest;
    d->realm = d->nonce = d->uri = d->qop = d->nc = d->cnonce = d->response = d->opaque = nullptr;
    try {
        const char* p = value;
        std::string key, text;
        bool hasValue = false;
        int rc;
        while ((rc = nextParameter(p, key, text, hasValue)) == 1) {
            char** slot = hasValue ? digestField(d, key) : nullptr;
            if (!slot)
                continue;  // algorithm and parameters nobody knows
            // A second copy would leave two readings of one answer.
            if (*slot || text.size() > maxValue || text.find('\0') != std::string::npos)
                return -1;
            *slot = strdup(text.c_str());
            if (!*slot)
                return -1;
        }
        return rc;
    } catch (...) {
        errno = ENOMEM;
        HT_ERROR(zone::auth, "unable to create digest authorization header: %m");
        return -1;
    }
}

TVRHTTP_API int auth_hdrFactoryAuthorization(http_header_t* h, char* value)
{
    HT_INFO(zone::auth, "initializing authorization");
    if (!h || !value)
        return -1;
    http_hdrAuthorization_t* hdr = record(h);
    const char* rest;
    if (scheme(value, "Basic", &rest) || scheme(value, "Tvr", &rest))
        return parseBasic(hdr, value, rest);
    if (scheme(value, "Digest", &rest))
        return auth_hdrFactoryAuthorizationDigest(hdr, const_cast<char*>(rest));
    return 0;
}

}  // extern "C"
