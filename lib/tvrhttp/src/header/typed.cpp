// The header store's typed get and set: between the store and the codecs.
#include "header/header_internal.h"
#include "message/message_internal.h"
#include "protocol/protocol.h"
#include "trace.h"

using namespace tvrhttp;

extern "C" {

TVRHTTP_API int http_msgHeader(http_message_t* msg, http_header_t* hdr)
{
    if (!msg || !hdr)
        return -1;
    // The store walked in place; the walk ends on the record found, as a
    // walk by http_msgHeadersNext would.
    msg->_hdrCurrent = nullptr;
    for (char* rec = msg->_hdrStart; rec && msg->_hdrEnd && rec < msg->_hdrEnd; rec = msg_recordAfter(rec)) {
        auto code = static_cast<unsigned char>(*rec);
        if (code == hdr->code) {
            msg->_hdrCurrent = rec;
            return http_hdrFactory(hdr, msg_recordValue(rec));
        }
    }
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
