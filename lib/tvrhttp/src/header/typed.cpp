// The header store's typed get and set: between the store and the codecs.
#include "header/header_internal.h"
#include "protocol/protocol.h"
#include "trace.h"

using namespace tvrhttp;

extern "C" {

TVRHTTP_API int http_msgHeader(http_message_t* msg, http_header_t* hdr)
{
    if (!msg || !hdr)
        return -1;
    http_msgHeadersReset(msg);
    int code;
    const char* value;
    while (msg_headersNext(msg, &code, nullptr, &value) == 0)
        if (code == hdr->code)
            return http_hdrFactory(hdr, value);
    const char* name = prot_headerString(hdr->code);
    HT_INFO(zone::message, "header %s not found", name ? name : "");
    return -1;
}

TVRHTTP_API int http_msgHeaderSet(http_message_t* msg, http_header_t* hdr)
{
    if (!msg || !hdr)
        return -1;
    if (http_hdrSerialize(hdr, msg) < 0) {
        HT_ERROR(zone::message, "unable to serialize header");
        return -1;
    }
    return 0;
}

}  // extern "C"
