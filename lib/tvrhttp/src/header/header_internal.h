// The header unit's internal interface: the built-in codecs, the parameter
// lists, and the registration of the codecs of other units into the tables.
#pragma once

#include <tvrhttp/header.h>

extern "C" {

int hdr_factoryDefault(http_header_t* hdr, char* value);
int hdr_serializeDefault(http_header_t* hdr, http_message_t* msg);

int hdr_factoryContentLength(http_header_t* hdr, char* value);
int hdr_serializeContentLength(http_header_t* hdr, http_message_t* msg);
int hdr_factoryContentType(http_header_t* hdr, char* value);
int hdr_serializeContentType(http_header_t* hdr, http_message_t* msg);
void hdr_freeContentType(http_header_t* hdr);
int hdr_factoryContentDisposition(http_header_t* hdr, char* value);
int hdr_serializeContentDisposition(http_header_t* hdr, http_message_t* msg);
void hdr_freeContentDisposition(http_header_t* hdr);
int hdr_factoryConnection(http_header_t* hdr, char* value);
int hdr_serializeConnection(http_header_t* hdr, http_message_t* msg);
int hdr_factoryTransferEncoding(http_header_t* hdr, char* value);
int hdr_serializeTransferEncoding(http_header_t* hdr, http_message_t* msg);
int hdr_factoryDate(http_header_t* hdr, char* value);
int hdr_serializeDate(http_header_t* hdr, http_message_t* msg);

// Parses "k=v; k2=v2" (after the first ';' of a value) in place: items cut
// at ';' outside quotes, blanks around keys and values dropped, quoted
// values unquoted. Each node goes in front, so the list is in reverse
// order. Returns the list (also stored through list), NULL when empty.
http_hdrParameter_t* hdr_loadHdrParameters(char* text, http_hdrParameter_t** list);
// "k=v; k2=v2" in list order (values quoted when they are not tokens), a
// new text the caller frees; NULL for an empty list or on failure.
char* hdr_serializeHdrParameters(http_hdrParameter_t* list);
void hdr_freeHdrParameters(http_hdrParameter_t* list);
// The text without its leading blanks, after clearing its trailing ones.
char* hdr_trimValue(char* text);

// Puts another unit's codecs into the slot of code.
void hdr_registerCodec(http_headerCode_t code, hdr_factory_t factory, hdr_serialize_t serializer, hdr_free_t release);

// A Content-Length value: 1*DIGIT within 64 bits.
bool hdr_parseLength(const char* text, uint64_t* out);

}  // extern "C"

// Registration when the library is loaded:
// `const hdr_codecRegistration registration(HTTP_HDR_COOKIE, f, s, r);`
struct hdr_codecRegistration {
    hdr_codecRegistration(http_headerCode_t code, hdr_factory_t factory, hdr_serialize_t serializer,
                          hdr_free_t release)
    {
        hdr_registerCodec(code, factory, serializer, release);
    }
};
