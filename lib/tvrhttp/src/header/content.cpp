// Content-Length, Content-Type and Content-Disposition.
#include "header/header_internal.h"
#include "protocol/protocol.h"
#include "trace.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

using namespace tvrhttp;

namespace {

// The value after the first ';' (cut) as a parameter list that must yield
// at least one node; -1 when it yields none.
int parametersAfter(char* value, http_hdrParameter_t** list)
{
    *list = nullptr;
    // The ';' is overwritten so the caller's text ends at the head, while the parameter strings
    // point into the rest of the same buffer.
    char* semicolon = strchr(value, ';');
    if (!semicolon)
        return 0;
    *semicolon = '\0';
    if (!hdr_loadHdrParameters(semicolon + 1, list)) {
        HT_NOTICE(zone::header, "unable to parse key values %s", semicolon + 1);
        return -1;
    }
    return 0;
}

// Falls back to the bare head when there is no list or its text can't be built, and frees the
// built text either way.
int serializeWithParameters(http_message_t* msg, http_headerCode_t code, const char* head,
                            http_hdrParameter_t* list)
{
    char* parameters = hdr_serializeHdrParameters(list);
    int rc = parameters ? msg_setHeaderLine(msg, "%s: %s; %s", prot_headerString(code), head, parameters)
                        : msg_setHeaderLine(msg, "%s: %s", prot_headerString(code), head);
    free(parameters);
    return rc;
}

}  // namespace

extern "C" {

bool hdr_parseLength(const char* text, uint64_t* out)
{
    if (!text || !*text)
        return false;
    // out is written only after every digit has passed, so a refused text leaves it untouched.
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned digit = static_cast<unsigned>(*p - '0');
        // Overflow is tested before multiplying: with v at 1844674407370955161, digit 5 passes and
        // yields UINT64_MAX, while digit 6 fails because (UINT64_MAX - 6) / 10 is
        // 1844674407370955160.
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

// Digits only: "abc", "-1", "+5", "5, 6" and " 5x" would each be read as
// some length by a lenient parser and as another by the next hop.
int hdr_factoryContentLength(http_header_t* hdr, char* value)
{
    auto* h = reinterpret_cast<http_hdrContentLength_t*>(hdr);
    // Reset first so a refused value leaves the length at zero rather than a stale one.
    h->length = 0;
    return hdr_parseLength(value, &h->length) ? 0 : -1;
}

int hdr_serializeContentLength(http_header_t* hdr, http_message_t* msg)
{
    auto* h = reinterpret_cast<http_hdrContentLength_t*>(hdr);
    return msg_setHeaderLine(msg, "%s: %" PRIu64, prot_headerString(hdr->code), h->length);
}

int hdr_factoryContentType(http_header_t* hdr, char* value)
{
    auto* h = reinterpret_cast<http_hdrContentType_t*>(hdr);
    // "text/html; charset=utf-8" gives type "text", subtype "html" and one charset parameter, with
    // '/' and the first ';' cut in place. Without '/' the header is refused, leaving type as the
    // whole value and subtype null, which the serializer then refuses.
    h->type = value;
    h->subtype = nullptr;
    h->parameters = nullptr;
    char* slash = strchr(value, '/');
    if (!slash) {
        HT_NOTICE(zone::header, "unable to parse content type %s", value);
        return -1;
    }
    *slash = '\0';
    h->subtype = slash + 1;
    int rc = parametersAfter(h->subtype, &h->parameters);
    // Trimming follows the ';' cut so the subtype also loses the blanks before the parameters.
    h->type = hdr_trimValue(h->type);
    h->subtype = hdr_trimValue(h->subtype);
    return rc;
}

int hdr_serializeContentType(http_header_t* hdr, http_message_t* msg)
{
    auto* h = reinterpret_cast<http_hdrContentType_t*>(hdr);
    if (!h->type || !h->subtype)
        return -1;
    char* head = nullptr;
    if (asprintf(&head, "%s/%s", h->type, h->subtype) < 0)
        return -1;
    int rc = serializeWithParameters(msg, hdr->code, head, h->parameters);
    free(head);
    return rc;
}

void hdr_freeContentType(http_header_t* hdr)
{
    auto* h = reinterpret_cast<http_hdrContentType_t*>(hdr);
    // Only the nodes are freed, their strings live in the header value; clearing the pointer makes
    // a repeated free do nothing.
    hdr_freeHdrParameters(h->parameters);
    h->parameters = nullptr;
}

int hdr_factoryContentDisposition(http_header_t* hdr, char* value)
{
    auto* h = reinterpret_cast<http_hdrContentDisposition_t*>(hdr);
    h->disposition = value;
    h->parameters = nullptr;
    // "attachment; filename=a.txt" gives disposition "attachment" with one filename parameter.
    int rc = parametersAfter(value, &h->parameters);
    h->disposition = hdr_trimValue(h->disposition);
    return rc;
}

int hdr_serializeContentDisposition(http_header_t* hdr, http_message_t* msg)
{
    auto* h = reinterpret_cast<http_hdrContentDisposition_t*>(hdr);
    if (!h->disposition)
        return -1;
    return serializeWithParameters(msg, hdr->code, h->disposition, h->parameters);
}

void hdr_freeContentDisposition(http_header_t* hdr)
{
    auto* h = reinterpret_cast<http_hdrContentDisposition_t*>(hdr);
    hdr_freeHdrParameters(h->parameters);
    h->parameters = nullptr;
}

}  // extern "C"
