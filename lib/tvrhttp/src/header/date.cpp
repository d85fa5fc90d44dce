// Date-valued headers: written as IMF-fixdate, read in any HTTP date form,
// always as UTC.
#include "header/header_internal.h"
#include "protocol/dates.h"
#include "protocol/protocol.h"
#include "trace.h"

using namespace tvrhttp;

extern "C" {

int hdr_factoryDate(http_header_t* hdr, char* value)
{
    auto* h = reinterpret_cast<http_hdrDate_t*>(hdr);
    // Any HTTP date form is accepted; text that none of them matches makes the header refused with
    // -1.
    if (!dates::parseHttpDate(value, &h->date)) {
        HT_NOTICE(zone::header, "unable to parse date \"%s\"", value);
        return -1;
    }
    return 0;
}

int hdr_serializeDate(http_header_t* hdr, http_message_t* msg)
{
    auto* h = reinterpret_cast<http_hdrDate_t*>(hdr);
    char text[256];
    // A formatting failure ends the call with -1 before anything is added to the message.
    if (dates::format(h->date, ' ', text, sizeof text) < 0) {
        HT_ERROR(zone::header, "unable to serialize date (%u)", static_cast<unsigned>(h->date));
        return -1;
    }
    return msg_setHeaderLine(msg, "%s: %s", prot_headerString(hdr->code), text);
}

}  // extern "C"
