// Writing an Authorization line (a client's Basic credentials or Digest
// answer) and releasing a record; the codec's place in the tables.
#include "auth/auth_internal.h"
#include "header/header_internal.h"
#include "trace.h"
#include "utils/utils.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tvrhttp;

namespace {

http_hdrAuthorization_t* record(http_header_t* h)
{
    return reinterpret_cast<http_hdrAuthorization_t*>(h);
}

// Zeroes the text up to its NUL before freeing it, then nulls the pointer. The record so never
// holds a freed pointer, and a second release frees nothing.
void wipeFree(char*& text)
{
    if (text)
        explicit_bzero(text, strlen(text));
    free(text);
    text = nullptr;
}

// Writes "Basic" with the base64 of "name:password". A ':' inside the password is allowed, because
// the reader splits at the first one. The joined text and its encoding are wiped whether or not
// the line is set.
int writeBasic(http_hdrAuthorizationBasic_t* b, http_message_t* msg)
{
    // A ':' in the name would move the split between name and password.
    if (!b->username || !b->password || strchr(b->username, ':')) {
        errno = EINVAL;
        HT_ERROR(zone::auth, "unable to create basic digest: %m");
        return -1;
    }
    std::string pair = std::string(b->username) + ':' + b->password;
    char* encoded = nullptr;
    int rc = -1;
    if (utils_base64Encode(pair.data(), pair.size(), &encoded) != 0)
        HT_ERROR(zone::auth, "unable to base64 encode digest");
    else
        rc = msg_setHeaderLine(msg, "Authorization: Basic %s", encoded);
    explicit_bzero(pair.data(), pair.size());
    wipeFree(encoded);
    return rc;
}

// "auth" when the challenge's list offers it (or offers nothing).
bool offersAuth(const char* qop)
{
    // Walks the comma list one item at a time, trimming blanks from each end. "auth-int, auth"
    // finds "auth", while "auth-int" alone does not.
    std::string_view list = qop;
    while (!list.empty()) {
        size_t end = list.find(',');
        std::string_view item = list.substr(0, end);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item == "auth")
            return true;
        if (end == std::string_view::npos)
            break;
        list.remove_prefix(end + 1);
    }
    return false;
}

// The nonce count after nc (NULL before the first request): 8 hex digits.
bool nextCount(const char* nc, char out[9])
{
    // Exactly 8 hex digits are required. ffffffff is refused so that count + 1 still fits in 8
    // digits: "0000000f" gives "00000010", and NULL gives "00000001".
    unsigned long count = 0;
    if (nc) {
        char* end = nullptr;
        if (strlen(nc) != 8 || strspn(nc, "0123456789abcdefABCDEF") != 8)
            return false;
        count = strtoul(nc, &end, 16);
        if (count >= 0xffffffffUL)
            return false;
    }
    snprintf(out, 9, "%08lx", count + 1);
    return true;
}

int writeDigest(http_hdrAuthorizationDigest_t* d, http_message_t* msg)
{
    // Each of these ends up between quotes on a single header line. A missing one, or any control
    // byte in it (CR and LF among them), refuses the answer.
    const char* needed[] = {d->username, d->realm, d->nonce, d->uri, d->qop, d->hash1, d->opaque};
    for (const char* text : needed)
        if (!text || !auth::quotableText(text))
            return -1;
    if (!offersAuth(d->qop))
        return -1;
    char count[9];
    if (!nextCount(d->nc, count))
        return -1;
    char cnonce[35];
    if (utils_generateRandomString(cnonce, 34) != 0) {
        HT_ERROR(zone::auth, "unable to generate random string");
        return -1;
    }
    // Both copies are made before the old nc and cnonce are freed, so a failed allocation leaves
    // the record as it was.
    char* newCnonce = strdup(cnonce);
    char* newNc = strdup(count);
    if (!newCnonce || !newNc) {
        free(newCnonce);
        free(newNc);
        return -1;
    }
    free(d->cnonce);
    d->cnonce = newCnonce;
    free(d->nc);
    d->nc = newNc;
    // The response is computed for the qop that is announced.
    char* offered = d->qop;
    char authQop[] = "auth";
    d->qop = authQop;
    char* response = http_generateDigestCompleteHash(d);
    // qop is put back before response is checked. The record so never keeps a pointer to the local
    // authQop, which auth_hdrFreeAuthorization would otherwise free.
    d->qop = offered;
    if (!response)
        return -1;
    int rc = -1;
    // quoted allocates and may throw; catching here keeps response from leaking.
    try {
        rc = msg_setHeaderLine(msg,
                               "Authorization: Digest username=\"%s\", realm=\"%s\", algorithm=\"MD5\", nonce=\"%s\", "
                               "uri=\"%s\", qop=auth, nc=%s, cnonce=\"%s\", response=\"%s\", opaque=\"%s\"",
                               auth::quoted(d->username).c_str(), auth::quoted(d->realm).c_str(),
                               auth::quoted(d->nonce).c_str(), auth::quoted(d->uri).c_str(), d->nc, d->cnonce,
                               response, auth::quoted(d->opaque).c_str());
    } catch (...) {
        rc = -1;
    }
    free(response);
    return rc;
}

}  // namespace

namespace tvrhttp::auth {

bool quotableText(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Escapes '"' and '\' with a backslash, so auth_removeQuotes reads the value back unchanged: a"b
// is written as a\"b.
std::string quoted(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace tvrhttp::auth

extern "C" {

// Exceptions thrown from writeBasic or writeDigest are reported as ENOMEM. A record of any other
// type writes nothing and fails.
TVRHTTP_API int auth_hdrSerializeAuthorization(http_header_t* h, http_message_t* msg)
{
    if (!h || !msg)
        return -1;
    http_hdrAuthorization_t* hdr = record(h);
    try {
        switch (hdr->type) {
        case HTTP_AUTH_BASIC: return writeBasic(&hdr->info.basic, msg);
        case HTTP_AUTH_DIGEST: return writeDigest(&hdr->info.digest, msg);
        default: return -1;
        }
    } catch (...) {
        errno = ENOMEM;
        HT_ERROR(zone::auth, "unable to create basic digest: %m");
        return -1;
    }
}

TVRHTTP_API void auth_hdrFreeAuthorization(http_header_t* h)
{
    if (!h)
        return;
    http_hdrAuthorization_t* hdr = record(h);
    if (hdr->type == HTTP_AUTH_BASIC) {
        wipeFree(hdr->info.basic.username);
        wipeFree(hdr->info.basic.password);
    } else if (hdr->type == HTTP_AUTH_DIGEST) {
        http_hdrAuthorizationDigest_t* d = &hdr->info.digest;
        // hash1 is freed along with the parsed fields, so it too must be heap memory or NULL.
        for (char** text : {&d->username, &d->realm, &d->nonce, &d->uri, &d->qop, &d->nc, &d->cnonce,
                            &d->response, &d->opaque, &d->hash1})
            wipeFree(*text);
    }
}

}  // extern "C"

namespace {
// Registered during static initialization. Authorization and WWW-Authenticate share the same
// parser, writer and release function; the parser reads a Basic challenge carrying a realm as a
// header with no credentials.
const hdr_codecRegistration authorizationCodec(HTTP_HDR_AUTHORIZATION, auth_hdrFactoryAuthorization,
                                               auth_hdrSerializeAuthorization, auth_hdrFreeAuthorization);
const hdr_codecRegistration challengeCodec(HTTP_HDR_WWW_AUTHENTICATE, auth_hdrFactoryAuthorization,
                                           auth_hdrSerializeAuthorization, auth_hdrFreeAuthorization);
}  // namespace
