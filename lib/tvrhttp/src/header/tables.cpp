// The codec tables. Constant-initialized with the built-in codecs, so they
// are complete before any other unit's registration runs at load time; the
// Cookie, Set-Cookie and Authorization slots are filled by their units.
#include "header/header_internal.h"

// Short names keep the rows below readable; every slot not given its own codec gets the defaults,
// which keep the raw value and write it back.
#define D hdr_factoryDefault
#define S hdr_serializeDefault

extern "C" {

// Each row comment gives the header codes of its entries; an entry must sit at its code's index,
// so adding or reordering codes means moving entries here and in the serializer table.
hdr_factory_t hdr_factories[HTTP_HDR_COUNT] = {
    D, D, D, D, D, D, D, D, D, D,                                                   // 0-9
    hdr_factoryConnection, hdr_factoryContentDisposition, D, D, hdr_factoryContentLength, // 10-14
    D, D, D, hdr_factoryContentType, D, hdr_factoryDate,                            // 15-20
    D, D, D, D, D, D, D, D, D, D,                                                   // 21-30
    D, D, D, D, D, D, D, D, D, D,                                                   // 31-40
    D, D, D, D, hdr_factoryTransferEncoding, D, D, D, D, D,                         // 41-50
    D, D,                                                                           // 51-52
};

hdr_serialize_t hdr_serializers[HTTP_HDR_COUNT] = {
    S, S, S, S, S, S, S, S, S, S,
    hdr_serializeConnection, hdr_serializeContentDisposition, S, S, hdr_serializeContentLength,
    S, S, S, hdr_serializeContentType, S, hdr_serializeDate,
    S, S, S, S, S, S, S, S, S, S,
    S, S, S, S, S, S, S, S, S, S,
    S, S, S, S, hdr_serializeTransferEncoding, S, S, S, S, S,
    S, S,
};

// Only the first entries are listed; the rest of the array is zero-initialized, so those slots
// hold nullptr and cleanup skips them.
hdr_free_t hdr_frees[HTTP_HDR_COUNT] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, hdr_freeContentDisposition, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, hdr_freeContentType, nullptr, nullptr,
};

void hdr_registerCodec(http_headerCode_t code, hdr_factory_t factory, hdr_serialize_t serializer, hdr_free_t release)
{
    // Codes outside the tables are ignored; otherwise all three slots are replaced, so a null
    // release removes any built-in free.
    if (static_cast<unsigned>(code) >= HTTP_HDR_COUNT)
        return;
    hdr_factories[code] = factory;
    hdr_serializers[code] = serializer;
    hdr_frees[code] = release;
}

}  // extern "C"
