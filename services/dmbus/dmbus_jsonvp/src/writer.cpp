/* Variants as compact JSON, straight to the stream. */
#include <cmath>
#include <cstring>
#include <ctime>

#include <dmbus/utils/string.h>

#include "dmbus_jsonvp.h"

namespace {

/* Quoted, with '"', '\\' and the control bytes escaped; other bytes pass
 * unchanged (no UTF-8 check). Plain runs go out in one write. */
void writeEscaped(FILE* f, const char* text)
{
    static const char hex[] = "0123456789ABCDEF";
    fputc('"', f);
    const char* run = text;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        fwrite(run, 1, p - run, f);
        run = p + 1;
        switch (c) {
        case '"': fputs("\\\"", f); break;
        case '\\': fputs("\\\\", f); break;
        case '\b': fputs("\\b", f); break;
        case '\f': fputs("\\f", f); break;
        case '\n': fputs("\\n", f); break;
        case '\r': fputs("\\r", f); break;
        case '\t': fputs("\\t", f); break;
        default: {
            char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF], '\0'};
            fputs(esc, f);
        }
        }
    }
    fputs(run, f);
    fputc('"', f);
}

void writeNumber(FILE* f, string_t* number)
{
    fputs(string_buffer(number), f);
}

/* depth: the containers (and references) around the value. */
bool writeValue(FILE* f, const variant_t* v, string_t* number, unsigned int depth);

bool writeList(FILE* f, const variant_list_t* list, string_t* number, unsigned int depth)
{
    fputc('[', f);
    for (variant_list_iterator_t* item = variant_list_first(list); item;) {
        if (!writeValue(f, variant_list_iterator_data(item), number, depth))
            return false;
        item = variant_list_iterator_next(item);
        if (item)
            fputc(',', f);
    }
    fputc(']', f);
    return true;
}

bool writeMap(FILE* f, const variant_map_t* map, string_t* number, unsigned int depth)
{
    fputc('{', f);
    for (variant_map_iterator_t* item = variant_map_first(map); item;) {
        const char* key = variant_map_iterator_key(item);
        writeEscaped(f, key ? key : "");
        fputc(':', f);
        if (!writeValue(f, variant_map_iterator_data(item), number, depth))
            return false;
        item = variant_map_iterator_next(item);
        if (item)
            fputc(',', f);
    }
    fputc('}', f);
    return true;
}

bool writeValue(FILE* f, const variant_t* v, string_t* number, unsigned int depth)
{
    if (!v) {
        fputs("null", f);
        return true;
    }
    switch (v->type) {
    case variant_type_string: {
        const char* text = variant_da_char(v);
        if (text)
            writeEscaped(f, text);
        else
            fputs("null", f);
        return true;
    }
    case variant_type_int8: string_fromInt8(number, v->data.i8); break;
    case variant_type_int16: string_fromInt16(number, v->data.i16); break;
    case variant_type_int32: string_fromInt32(number, v->data.i32); break;
    case variant_type_int64: string_fromInt64(number, v->data.i64); break;
    case variant_type_uint8: string_fromUInt8(number, v->data.ui8); break;
    case variant_type_uint16: string_fromUInt16(number, v->data.ui16); break;
    case variant_type_uint32: string_fromUInt32(number, v->data.ui32); break;
    case variant_type_uint64: string_fromUInt64(number, v->data.ui64); break;
    case variant_type_file_descriptor: string_fromInt32(number, v->data.fd); break;
    case variant_type_bool:
        fputs(variant_bool(v) ? "true" : "false", f);
        return true;
    case variant_type_double:
        // JSON has no text for NaN and the infinities.
        if (!std::isfinite(v->data.d)) {
            fputs("null", f);
            return true;
        }
        string_fromDouble(number, v->data.d);
        break;
    case variant_type_date_time: {
        struct tm tm{};
        if (!variant_toDateTime(&tm, v))
            return false;
        fprintf(f, "\"%04i-%02i-%02iT%02i:%02i:%02iZ\"", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        return true;
    }
    case variant_type_array:
    case variant_type_array_reference:
    case variant_type_map:
    case variant_type_map_reference:
    case variant_type_reference: {
        if (depth >= JSONVP_MAX_DEPTH)
            return false;
        if (v->type == variant_type_reference) {
            const variant_t* target = variant_da_variant(v);
            if (!target) {
                fputs("null", f);
                return true;
            }
            return writeValue(f, target, number, depth + 1);
        }
        bool isList = v->type == variant_type_array || v->type == variant_type_array_reference;
        if (isList) {
            const variant_list_t* list = variant_da_list(v);
            if (list)
                return writeList(f, list, number, depth + 1);
        } else {
            const variant_map_t* map = variant_da_map(v);
            if (map)
                return writeMap(f, map, number, depth + 1);
        }
        fputs("null", f); // a reference to nothing
        return true;
    }
    default:
        fputs("null", f);
        return true;
    }
    writeNumber(f, number);
    return true;
}

} // namespace

bool jsonvp_writeStream(FILE* f, const variant_t* variant)
{
    if (!f)
        return false;
    if (!variant) {
        fputs("null", f);
        return true;
    }
    string_t number;
    string_initialize(&number, 0);
    bool ok = writeValue(f, variant, &number, 0);
    string_cleanup(&number);
    return ok;
}
