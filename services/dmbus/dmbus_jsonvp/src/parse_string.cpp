/* One-call parse of a NUL-terminated text. */
#include <cstdlib>
#include <cstring>

#include <tvrtrace/tvrtrace.h>

#include "parser_internal.h"

namespace {

struct __stringParser {
    jsonvp_parser_t parser; /* first member: the callback gets back to the record */
    variant_t* result;
};

bool handleJsonString(jsonvp_parser_t* parser, variant_t* root)
{
    auto* record = reinterpret_cast<__stringParser*>(parser);
    record->result = root;
    return true;
}

void releaseVariant(variant_t* v)
{
    if (v) {
        variant_cleanup(v);
        free(v);
    }
}

} // namespace

/* The whole text goes to yajl in one call, so no token is ever cut. */
variant_t* jsonvp_parseString(const char* json)
{
    if (!json)
        return nullptr;
    __stringParser record{};
    if (!jsonvp_parserInitialize(&record.parser, handleJsonString))
        return nullptr;
    size_t length = strlen(json);
    TRACEZ_INFO(JSONVP_ZONE, "parsing %zu bytes", length);
    yajl_status status = yajl_parse(static_cast<yajl_handle>(record.parser.yajl),
                                    reinterpret_cast<const unsigned char*>(json), length);
    variant_t* result = nullptr;
    if (jsonvp_finishParse(&record.parser, status, true, 0))
        result = record.result;
    else
        releaseVariant(record.result);
    jsonvp_parserCleanup(&record.parser);
    return result;
}
