// Name look-ups in both directions and the status-code hash.
#include "protocol/protocol.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

extern "C" {

TVRHTTP_API int cmp(const void* a, const void* b)
{
    return strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

TVRHTTP_API int casecmp(const void* a, const void* b)
{
    return strcasecmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

// Codes are compared as unsigned, so that a negative code is out of range too.
const char* prot_methodString(http_methodCode_t code)
{
    auto c = static_cast<unsigned>(code);
    return c < HTTP_METHOD_COUNT ? methodStrings[c] : nullptr;
}

http_methodCode_t prot_methodCode(const char* name)
{
    if (!name)
        return HTTP_METHOD_ERROR;
    // Most requests are GETs: found without the search.
    if (name[0] == 'G' && name[1] == 'E' && name[2] == 'T' && name[3] == '\0')
        return HTTP_METHOD_GET;
    auto* found = static_cast<const char* const*>(
        bsearch(&name, methodStrings, HTTP_METHOD_COUNT, sizeof methodStrings[0], cmp));
    return found ? static_cast<http_methodCode_t>(found - methodStrings) : HTTP_METHOD_ERROR;
}

const char* prot_headerString(http_headerCode_t code)
{
    auto c = static_cast<unsigned>(code);
    return c < HTTP_HDR_COUNT ? headerStrings[c] : nullptr;
}

http_headerCode_t prot_headerCode(const char* name)
{
    return name ? prot_headerCodeN(name, strlen(name)) : HTTP_HDR_CUSTOM;
}

namespace {
// Slot of the first code of each class, and the last code of each class.
constexpr uint8_t classOffset[] = {0, 2, 9, 17, 35};
constexpr int classLast[] = {1, 6, 7, 17, 5};
}  // namespace

uint8_t prot_statusCodeHash(http_statusCode_t code)
{
    int c = static_cast<int>(code);
    if (c < 100 || c > 599)
        return 0;
    return static_cast<uint8_t>(c % 100 + classOffset[c / 100 - 1]);
}

const char* prot_statusCodeString(http_statusCode_t code)
{
    int c = static_cast<int>(code);
    // Outside the classes there is no phrase: slot 0 would call 600 "Continue".
    if (c < 100 || c > 599 || c % 100 > classLast[c / 100 - 1])
        return nullptr;
    return statusStrings[prot_statusCodeHash(code)];
}

http_statusCode_t prot_statusCode(const char* text)
{
    if (!text)
        return static_cast<http_statusCode_t>(0);
    return static_cast<http_statusCode_t>(strtol(text, nullptr, 10));
}

}  // extern "C"
