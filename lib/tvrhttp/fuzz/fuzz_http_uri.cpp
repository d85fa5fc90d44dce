// libFuzzer entry: any bytes as a request target. After walking and looking
// up parameters the query must come back byte for byte; the serialized
// target must hold no control character or blank, parse back to the same
// path, and serialize again to itself.
#include <tvrhttp/uri.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos)
        return 0;  // a target is a text
    http_uri_t uri{};
    if (http_uriParse(&uri, text.data()) != 0)
        return 0;
    std::string path = uri.path, query = http_uriQueryString(&uri);
    char *name, *value;
    std::string lastName;
    while (http_uriNextParameter(&uri, &name, &value) == 0)
        lastName = name;
    http_uriGetParameter(&uri, lastName.c_str(), &value);
    if (query != http_uriQueryString(&uri)) {
        fprintf(stderr, "query changed by the walk\n");
        abort();
    }
    http_uriGetParameter(&uri, lastName.c_str(), &value);
    char* wire = http_uriSerialize(&uri);
    if (!wire)
        abort();
    for (const char* p = wire; *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f) {
            fprintf(stderr, "raw control or blank in the serialized target\n");
            abort();
        }
    http_uri_t again{};
    std::string copy = wire;
    free(wire);
    std::string parsed = copy;
    if (http_uriParse(&again, parsed.data()) != 0 || path != again.path) {
        fprintf(stderr, "serialized target does not parse back\n");
        abort();
    }
    char* twice = http_uriSerialize(&again);
    if (!twice || copy != twice) {
        fprintf(stderr, "serializing is not stable\n");
        abort();
    }
    free(twice);
    http_uriResetParameterIterator(&again);
    http_uriResetParameterIterator(&uri);
    return 0;
}
