// The Digest hashes: HA1, HA2 and the response (MD5, qop "auth"). The
// inputs are hashed whole, however long, and no value is ever traced: with
// the response on the wire, a traced hash input is a password guessing aid.
#include "auth/auth_internal.h"
#include "protocol/protocol.h"
#include "trace.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>

using namespace tvrhttp;

namespace tvrhttp::auth {

// Hashes the parts joined by ':' into 32 lowercase hex digits plus a NUL in out, without ever
// building the joined text. An empty part still gets its separator, so {"a", "", "b"} hashes
// "a::b". Any OpenSSL failure, or a digest that is not 16 bytes, gives false.
bool md5Hex(std::initializer_list<std::string_view> parts, char out[33])
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        return false;
    bool first = true;
    for (std::string_view p : parts) {
        if ((!first && EVP_DigestUpdate(ctx.get(), ":", 1) != 1) ||
            (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1))
            return false;
        first = false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 16)
        return false;
    bool ok = auth_getStringResult(digest, out);
    OPENSSL_cleanse(digest, sizeof digest);
    return ok;
}

// The lengths are compared first, and that comparison may take less time on a mismatch. Texts of
// equal length are then compared with CRYPTO_memcmp, whose time does not depend on where the bytes
// differ.
bool sameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tvrhttp::auth

extern "C" {

// Writes the first 16 bytes of signature as 32 hex digits and a NUL, so strResult needs room for
// 33 chars. Only a null pointer gives false.
bool auth_getStringResult(const unsigned char* signature, char* strResult)
{
    if (!signature || !strResult)
        return false;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        strResult[2 * i] = hex[signature[i] >> 4];
        strResult[2 * i + 1] = hex[signature[i] & 15];
    }
    strResult[32] = '\0';
    return true;
}

// HA1 = MD5(username:realm:password). It is returned as a strdup copy that the caller frees, and
// the stack copy is cleansed first.
TVRHTTP_API char* http_generateDigestHash(const char* username, const char* realm, const char* password)
{
    if (!username || !realm || !password)
        return nullptr;
    HT_INFO(zone::auth, "hash1=");
    char hex[33];
    if (!auth::md5Hex({username, realm, password}, hex))
        return nullptr;
    char* out = strdup(hex);
    OPENSSL_cleanse(hex, sizeof hex);
    return out;
}

char* http_generateDigestCompleteHash(http_hdrAuthorizationDigest_t* auth)
{
    if (!auth || !auth->hash1 || !auth->uri || !auth->nonce || !auth->nc || !auth->cnonce || !auth->qop)
        return nullptr;
    // A method that is HTTP_METHOD_ERROR, or that has no name, is hashed as "ERROR" instead of
    // failing.
    const char* method = auth->httpMethod != HTTP_METHOD_ERROR ? prot_methodString(auth->httpMethod) : nullptr;
    if (!method)
        method = "ERROR";
    HT_INFO(zone::auth, " ha2   = %s", method);
    char ha2[33], response[33];
    if (!auth::md5Hex({method, auth->uri}, ha2))
        return nullptr;
    HT_INFO(zone::auth, " total =");
    // response = MD5(HA1:nonce:nc:cnonce:qop:HA2), where HA1 is auth->hash1 as
    // http_generateDigestHash makes it.
    if (!auth::md5Hex({auth->hash1, auth->nonce, auth->nc, auth->cnonce, auth->qop, ha2}, response))
        return nullptr;
    return strdup(response);
}

}  // extern "C"
