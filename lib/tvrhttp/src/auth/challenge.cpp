// The 401 replies that ask for credentials: Basic, and Digest with a nonce
// of ours.
#include "auth/auth_internal.h"
#include "reply/reply_internal.h"
#include "trace.h"
#include "utils/utils.h"

#include <cstring>

using namespace tvrhttp;

namespace {

// A parameter value of the challenge: '"', '\' or a control character
// would end it or the header line early.
bool plainValue(const char* text)
{
    return text && auth::quotableText(text) && !strpbrk(text, "\"\\");
}

// Sends the prepared head and the generated 401 page, then ends the reply.
int finish(http_reply_t* rp)
{
    if (http_replySend(rp) != 0) {
        HT_ERROR(zone::auth, "unable to send status code");
        return -1;
    }
    if (rp_bodyWithDefault(rp, HTTP_SC_UNAUTHORIZED) != 0) {
        HT_ERROR(zone::auth, "unable to send reply body");
        return -1;
    }
    return http_replyDone(rp) == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

TVRHTTP_API int http_replyWithAuthBasicFailed(http_reply_t* rp, const char* realm)
{
    if (!rp || !plainValue(realm)) {
        HT_ERROR(zone::auth, "unable to send authenticate header");
        return -1;
    }
    if (rp_messageWithDefault(rp, HTTP_SC_UNAUTHORIZED) != 0) {
        HT_ERROR(zone::auth, "unable to send default reply message");
        return -1;
    }
    if (http_replyHeaderValueSet(rp, "WWW-Authenticate", "Basic realm=\"%s\"", realm) != 0) {
        HT_ERROR(zone::auth, "unable to send authenticate header");
        return -1;
    }
    return finish(rp);
}

TVRHTTP_API int http_replyWithAuthDigestFailed(http_reply_t* rp, const char* realm, const char* qop)
{
    bool stale = rp && auth::staleTake(http_replyPeer(rp));
    if (!rp || !plainValue(realm) || !plainValue(qop)) {
        HT_ERROR(zone::auth, "unable to send authenticate header");
        return -1;
    }
    if (rp_messageWithDefault(rp, HTTP_SC_UNAUTHORIZED) != 0) {
        HT_ERROR(zone::auth, "unable to send default reply message");
        return -1;
    }
    char nonce[auth::nonceLength + 1];
    char opaque[33];
    if (!auth::nonceIssue(realm, nonce) || utils_generateRandomString(opaque, 32) != 0) {
        HT_ERROR(zone::auth, "unable to generate random string");
        return -1;
    }
    if (http_replyHeaderValueSet(rp, "WWW-Authenticate",
                                 "Digest realm=\"%s\", nonce=\"%s\", opaque=\"%s\", algorithm=\"MD5\", qop=\"%s\"%s",
                                 realm, nonce, opaque, qop, stale ? ", stale=true" : "") != 0) {
        HT_ERROR(zone::auth, "unable to send authenticate header");
        return -1;
    }
    return finish(rp);
}

}  // extern "C"
