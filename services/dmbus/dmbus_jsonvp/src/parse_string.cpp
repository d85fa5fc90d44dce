/* One-call parse of a NUL-terminated text. */
#include <cstdlib>
#include <cstring>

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

variant_t* jsonvp_parseString(const char* json)
{
    if (!json)
        return nullptr;
    __stringParser record{};
    if (!jsonvp_parserInitialize(&record.parser, handleJsonString))
        return nullptr;
    variant_t* result = nullptr;
    FILE* stream = fmemopen(const_cast<char*>(json), strlen(json), "r");
    if (stream) {
        if (jsonvp_parserParse(&record.parser, stream))
            result = record.result;
        else
            releaseVariant(record.result);
        fclose(stream);
    }
    jsonvp_parserCleanup(&record.parser);
    return result;
}
