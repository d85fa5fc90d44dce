// libFuzzer entry: any bytes as an Authorization value. What parses is
// written back as a client would send it: the line never holds a line
// break or NUL, and it reads back to the same credentials (Basic) or the
// same Digest parameters.
#include <tvrhttp/tvrhttp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Serializes the header into a fresh request and returns the value of the first header read back
// from it. ok reports whether serialization succeeded, and a CR, LF or NUL anywhere in the name or
// value aborts.
std::string written(http_hdrAuthorization_t* h, bool* ok)
{
    http_request_t rq{};
    http_requestInitialize(&rq);
    *ok = http_hdrSerialize(&h->header, &rq.msg) == 0;
    std::string value;
    const char *name, *v;
    http_msgHeadersReset(&rq.msg);
    if (http_msgHeadersNext(&rq.msg, &name, &v) == 0) {
        std::string line = std::string(name) + ": " + v;
        if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            abort();
        value = v;
    }
    http_requestCleanup(&rq);
    return value;
}

bool same(const char* a, const char* b)
{
    // Two nulls are equal; a null and a string are not.
    return (!a && !b) || (a && b && strcmp(a, b) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    // Inputs holding NUL are skipped, since the factory reads a C string and would never see the
    // bytes after it.
    if (text.find('\0') != std::string::npos)
        return 0;
    http_hdrAuthorization_t h{};
    h.header.code = HTTP_HDR_AUTHORIZATION;
    if (http_hdrFactory(&h.header, text.c_str()) == 0) {
        // A Digest header is given a hash1 from fixed inputs before it is written. The fields
        // compared after the read-back do not include it.
        if (h.type == HTTP_AUTH_DIGEST)
            h.info.digest.hash1 = http_generateDigestHash("u", "r", "p");
        bool ok = false;
        std::string line = written(&h, &ok);
        // A header that fails to serialize is allowed. One that was written must parse back to the
        // same type.
        if (ok) {
            http_hdrAuthorization_t back{};
            back.header.code = HTTP_HDR_AUTHORIZATION;
            if (http_hdrFactory(&back.header, line.c_str()) != 0 || back.type != h.type)
                abort();
            // Username and password must each match, and both being absent also counts as a match.
            if (h.type == HTTP_AUTH_BASIC &&
                (!same(h.info.basic.username, back.info.basic.username) ||
                 !same(h.info.basic.password, back.info.basic.password)))
                abort();
            // The listed Digest fields must read back unchanged, and qop must read back as "auth"
            // whatever the input held.
            if (h.type == HTTP_AUTH_DIGEST) {
                const auto &a = h.info.digest, &b = back.info.digest;
                if (!same(a.username, b.username) || !same(a.realm, b.realm) || !same(a.nonce, b.nonce) ||
                    !same(a.uri, b.uri) || !same(a.opaque, b.opaque) || !same(a.nc, b.nc) ||
                    !same(a.cnonce, b.cnonce) || !same(b.qop, "auth"))
                    abort();
            }
            http_hdrCleanup(&back.header);
        }
    }
    http_hdrCleanup(&h.header);
    return 0;
}
