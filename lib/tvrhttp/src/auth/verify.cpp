// Checking a request's credentials: Basic and Tvr through the program's
// verifier, Digest against a nonce of ours, the request target and the HA1
// the program's verifier gives.
#include "auth/auth_internal.h"
#include "trace.h"
#include "uri/uri_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace tvrhttp;

namespace {

const char* const tvrHeader = "X-TVR-Authorization";

// An HA1 that stands for a user who does not exist, so that refusing one
// costs the same hashing as refusing a wrong password.
constexpr char unknownUserHash[] = "00000000000000000000000000000000";

// Whether the Digest uri names the request's target: the same decoded path
// and the same raw query.
bool sameTarget(http_request_t* rq, const char* digestUri)
{
    http_uri_t* target = http_requestURI(rq);
    if (!target || !target->path)
        return false;
    std::string copy(digestUri);
    http_uri_t uri{};
    bool same = http_uriParse(&uri, copy.data()) == 0 && strcmp(uri.path, target->path) == 0 &&
                strcmp(http_uriQueryString(&uri), http_uriQueryString(target)) == 0;
    uri_forget(&uri);
    return same;
}

int checkDigest(http_request_t* rq, http_hdrAuthorizationDigest_t* d, http_authVerifierDigest_t verifier,
                void* context)
{
    if (!verifier || !d->username || !d->realm || !d->nonce || !d->uri || !d->qop || !d->nc || !d->cnonce ||
        !d->response)
        return -1;
    if (strcmp(d->qop, "auth") != 0 || !sameTarget(rq, d->uri))
        return -1;
    auth::NonceCheck nonce = auth::nonceCheck(d->nonce, d->realm, d->nc);
    if (nonce == auth::NonceCheck::invalid)
        return -1;
    d->httpMethod = http_requestMethod(rq);
    int verdict = verifier(d->username, &d->hash1, context);
    bool known = verdict == 0 && d->hash1 && strlen(d->hash1) == 32;
    if (!known) {
        HT_NOTICE(zone::auth, "Digest verifier failed");
        free(d->hash1);
        d->hash1 = strdup(unknownUserHash);
    }
    char* computed = http_generateDigestCompleteHash(d);
    bool match = computed && auth::sameText(computed, d->response) && known;
    free(computed);
    if (!match) {
        if (known) {
            HT_NOTICE(zone::auth, "DIGEST AUTH - AUTHENTICATION NOK");
        }
        return -1;
    }
    if (nonce == auth::NonceCheck::stale) {
        // Right answer, old nonce: the challenge tells the client to retry.
        auth::staleMark(http_requestPeer(rq), true);
        return -1;
    }
    auth::nonceAccept(d->nonce, d->nc);
    HT_INFO(zone::auth, "DIGEST AUTH - AUTHENTICATION OK");
    return 0;
}

int authenticate(http_request_t* rq, http_authVerifierBasic_t basic, http_authVerifierDigest_t digest,
                 void* context)
{
    http_hdrAuthorization_t hdr{};
    hdr.header.code = HTTP_HDR_AUTHORIZATION;
    int parsed;
    if (const char* tvr = http_requestHeaderValue(rq, tvrHeader)) {
        std::string copy(tvr);
        parsed = auth_hdrFactoryAuthorization(&hdr.header, copy.data());
        explicit_bzero(copy.data(), copy.size());
    } else {
        parsed = http_requestHeader(rq, &hdr.header);
    }
    if (parsed != 0) {
        HT_NOTICE(zone::auth, "unable to fetch Authorization header");
        http_hdrCleanup(&hdr.header);
        return -1;
    }
    int result = -1;
    if (hdr.type == HTTP_AUTH_BASIC) {
        // No credentials (another scheme, or nothing that decodes): refused
        // here, never handed to the verifier.
        if (basic && hdr.info.basic.username && hdr.info.basic.password)
            result = basic(hdr.info.basic.username, hdr.info.basic.password, context) == 0 ? 0 : -1;
    } else if (hdr.type == HTTP_AUTH_DIGEST) {
        result = checkDigest(rq, &hdr.info.digest, digest, context);
    }
    http_hdrCleanup(&hdr.header);
    return result;
}

}  // namespace

extern "C" {

TVRHTTP_API bool http_requestTryingToAuthenticate(http_request_t* rq)
{
    if (!rq)
        return false;
    http_hdrAuthorization_t hdr{};
    hdr.header.code = HTTP_HDR_AUTHORIZATION;
    bool trying = http_requestHeader(rq, &hdr.header) == 0 || http_requestHeaderValue(rq, tvrHeader) != nullptr;
    http_hdrCleanup(&hdr.header);
    return trying;
}

TVRHTTP_API int http_requestAuthenticate(http_request_t* rq, http_authVerifierBasic_t basic_verifier,
                                         http_authVerifierDigest_t digest_verifier, void* context)
{
    if (!rq)
        return -1;
    auth::staleMark(http_requestPeer(rq), false);
    try {
        return authenticate(rq, basic_verifier, digest_verifier, context);
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
