// Connection and Transfer-Encoding.
#include "header/header_internal.h"
#include "protocol/protocol.h"
#include "trace.h"

#include <cstring>
#include <strings.h>

using namespace tvrhttp;

extern "C" {

int hdr_factoryConnection(http_header_t* hdr, char* value)
{
    // Splits the value at commas in place, trims each token and ORs in a bit for close, TE or
    // keep-alive, case-insensitively; other tokens are ignored and the call never fails, so
    // "close, Upgrade" leaves DEFAULT with CLOSE added.
    auto* h = reinterpret_cast<http_hdrConnection_t*>(hdr);
    int bits = HTTP_CONNECTION_DEFAULT;
    char* save = nullptr;
    for (char* token = strtok_r(value, ",", &save); token; token = strtok_r(nullptr, ",", &save)) {
        token = hdr_trimValue(token);
        if (strcasecmp(token, "close") == 0)
            bits |= HTTP_CONNECTION_CLOSE;
        else if (strcasecmp(token, "te") == 0)
            bits |= HTTP_CONNECTION_TE;
        else if (strcasecmp(token, "keep-alive") == 0)
            bits |= HTTP_CONNECTION_KEEP_ALIVE;
    }
    h->connection = static_cast<http_connection_t>(bits);
    return 0;
}

int hdr_serializeConnection(http_header_t* hdr, http_message_t* msg)
{
    auto* h = reinterpret_cast<http_hdrConnection_t*>(hdr);
    // The longest output, "close, TE, Keep-Alive", is 21 characters, so the 64-byte buffer holds
    // every combination.
    char text[64] = "";
    const struct {
        int bit;
        const char* token;
    } tokens[] = {{HTTP_CONNECTION_CLOSE, "close"}, {HTTP_CONNECTION_TE, "TE"}, {HTTP_CONNECTION_KEEP_ALIVE, "Keep-Alive"}};
    // Tokens are written in this fixed order whatever order they were parsed in.
    for (const auto& t : tokens)
        if (h->connection & t.bit) {
            if (*text)
                strcat(text, ", ");
            strcat(text, t.token);
        }
    // With no flag the value is empty, which the store refuses.
    return msg_setHeaderLine(msg, "%s: %s", prot_headerString(hdr->code), text);
}

int hdr_factoryTransferEncoding(http_header_t* hdr, char* value)
{
    auto* h = reinterpret_cast<http_hdrTransferEncoding_t*>(hdr);
    // Only a whole value of "chunked", in any case, counts; a list such as "gzip, chunked" becomes
    // unknown, yet the header is still accepted with 0.
    if (strcasecmp(value, "chunked") == 0) {
        h->transferEncoding = HTTP_TE_CHUNKED;
    } else {
        h->transferEncoding = HTTP_TE_UNKNOWN;
        HT_NOTICE(zone::http, "unknown transfer encoding: %s", value);
    }
    return 0;
}

int hdr_serializeTransferEncoding(http_header_t* hdr, http_message_t* msg)
{
    auto* h = reinterpret_cast<http_hdrTransferEncoding_t*>(hdr);
    // Only chunked can be written; any other state makes serialization fail.
    if (h->transferEncoding != HTTP_TE_CHUNKED) {
        HT_NOTICE(zone::header, "unknown message encoding");
        return -1;
    }
    return msg_setHeaderLine(msg, "%s: %s", prot_headerString(hdr->code), "chunked");
}

}  // extern "C"
