// The entry points that dispatch through the tables, and the default codec.
#include "header/header_internal.h"
#include "protocol/protocol.h"
#include "trace.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

using namespace tvrhttp;

namespace {
unsigned codeOf(const http_header_t* hdr)
{
    return static_cast<unsigned>(hdr->code);
}
}  // namespace

extern "C" {

TVRHTTP_API int http_hdrFactory(http_header_t* hdr, const char* value)
{
    if (!hdr || !value)
        return -1;
    hdr->value = strdup(value);
    if (!hdr->value) {
        HT_ERROR(zone::header, "unable to create header: %m");
        return -1;
    }
    unsigned code = codeOf(hdr);
    if (code >= HTTP_HDR_COUNT || !hdr_factories[code])
        return -1;
    return hdr_factories[code](hdr, hdr->value);
}

TVRHTTP_API int http_hdrSerialize(http_header_t* hdr, http_message_t* msg)
{
    if (!hdr || !msg)
        return -1;
    unsigned code = codeOf(hdr);
    HT_INFO_NOZONE("code = %d", static_cast<int>(code));
    if (code >= HTTP_HDR_COUNT || !hdr_serializers[code])
        return -1;
    return hdr_serializers[code](hdr, msg);
}

TVRHTTP_API void http_hdrCleanup(http_header_t* hdr)
{
    if (!hdr)
        return;
    unsigned code = codeOf(hdr);
    if (code < HTTP_HDR_COUNT && hdr_frees[code])
        hdr_frees[code](hdr);
    free(hdr->value);
    hdr->value = nullptr;
    hdr->code = HTTP_HDR_ERROR;
}

// Parameter names are case-insensitive (RFC 9110 5.6.6); the first in the
// list is the last in the text.
TVRHTTP_API char* http_hdrGetParameter(http_hdrParameter_t* kv, const char* key)
{
    if (!key)
        return nullptr;
    for (; kv; kv = kv->next)
        if (kv->key && strcasecmp(kv->key, key) == 0)
            return kv->value;
    return nullptr;
}

int hdr_factoryDefault(http_header_t*, char*)
{
    return 0;
}

int hdr_serializeDefault(http_header_t* hdr, http_message_t* msg)
{
    // The sentinels are no header names: custom headers are set by name.
    if (hdr->code == HTTP_HDR_ERROR || hdr->code == HTTP_HDR_CUSTOM || !hdr->value)
        return -1;
    return msg_setHeaderLine(msg, "%s: %s", prot_headerString(hdr->code), hdr->value);
}

}  // extern "C"
