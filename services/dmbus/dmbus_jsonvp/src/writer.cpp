/* Variants as compact JSON, straight to the stream. The stream is locked
 * once for the whole value and written with the unlocked calls: a lock per
 * character was most of the writer's time. */
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include <dmbus/utils/string.h>

#include "dmbus_jsonvp.h"

namespace {

inline void putChar(FILE* f, char c)
{
    fputc_unlocked(c, f);
}

inline void putText(FILE* f, const char* text)
{
    fputs_unlocked(text, f);
}

inline void putBytes(FILE* f, const char* bytes, size_t count)
{
    fwrite_unlocked(bytes, 1, count, f);
}

/* Decimal text of an integer, as printf's %d and %u write it. */
template <typename Integer>
void putInteger(FILE* f, Integer value)
{
    char text[24];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    putBytes(f, text, ec == std::errc() ? static_cast<size_t>(end - text) : 0);
}

/* Quoted, with '"', '\\' and the control bytes escaped; other bytes pass
 * unchanged (no UTF-8 check). Plain runs go out in one write. */
void writeEscaped(FILE* f, const char* text)
{
    static const char hex[] = "0123456789ABCDEF";
    putChar(f, '"');
    const char* run = text;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        putBytes(f, run, p - run);
        run = p + 1;
        switch (c) {
        case '"': putText(f, "\\\""); break;
        case '\\': putText(f, "\\\\"); break;
        case '\b': putText(f, "\\b"); break;
        case '\f': putText(f, "\\f"); break;
        case '\n': putText(f, "\\n"); break;
        case '\r': putText(f, "\\r"); break;
        case '\t': putText(f, "\\t"); break;
        default: {
            char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF], '\0'};
            putText(f, esc);
        }
        }
    }
    putText(f, run);
    putChar(f, '"');
}

void writeNumber(FILE* f, string_t* number)
{
    putText(f, string_buffer(number));
}

/* depth: the containers (and references) around the value. */
bool writeValue(FILE* f, const variant_t* v, string_t* number, unsigned int depth);

bool writeList(FILE* f, const variant_list_t* list, string_t* number, unsigned int depth)
{
    putChar(f, '[');
    for (variant_list_iterator_t* item = variant_list_first(list); item;) {
        if (!writeValue(f, variant_list_iterator_data(item), number, depth))
            return false;
        item = variant_list_iterator_next(item);
        if (item)
            putChar(f, ',');
    }
    putChar(f, ']');
    return true;
}

bool writeMap(FILE* f, const variant_map_t* map, string_t* number, unsigned int depth)
{
    putChar(f, '{');
    for (variant_map_iterator_t* item = variant_map_first(map); item;) {
        const char* key = variant_map_iterator_key(item);
        writeEscaped(f, key ? key : "");
        putChar(f, ':');
        if (!writeValue(f, variant_map_iterator_data(item), number, depth))
            return false;
        item = variant_map_iterator_next(item);
        if (item)
            putChar(f, ',');
    }
    putChar(f, '}');
    return true;
}

bool writeValue(FILE* f, const variant_t* v, string_t* number, unsigned int depth)
{
    if (!v) {
        putText(f, "null");
        return true;
    }
    switch (v->type) {
    case variant_type_string: {
        const char* text = variant_da_char(v);
        if (text)
            writeEscaped(f, text);
        else
            putText(f, "null");
        return true;
    }
    case variant_type_int8: putInteger(f, int(v->data.i8)); return true;
    case variant_type_int16: putInteger(f, int(v->data.i16)); return true;
    case variant_type_int32: putInteger(f, v->data.i32); return true;
    case variant_type_int64: putInteger(f, v->data.i64); return true;
    case variant_type_uint8: putInteger(f, unsigned(v->data.ui8)); return true;
    case variant_type_uint16: putInteger(f, unsigned(v->data.ui16)); return true;
    case variant_type_uint32: putInteger(f, v->data.ui32); return true;
    case variant_type_uint64: putInteger(f, v->data.ui64); return true;
    case variant_type_file_descriptor: putInteger(f, int32_t(v->data.fd)); return true;
    case variant_type_bool:
        putText(f, variant_bool(v) ? "true" : "false");
        return true;
    case variant_type_double:
        // JSON has no text for NaN and the infinities.
        if (!std::isfinite(v->data.d)) {
            putText(f, "null");
            return true;
        }
        string_fromDouble(number, v->data.d);
        // A whole value in the framework's shortest form ("100", "-0")
        // would read back as an integer, and -0 as 0: a fraction keeps it
        // a double with its sign.
        if (!strpbrk(string_buffer(number), ".eE"))
            string_append(number, ".0");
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
                putText(f, "null");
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
        putText(f, "null"); // a reference to nothing
        return true;
    }
    case variant_type_byte_array: {
        // As the list of uint8 a D-Bus byte array was before the bus had a
        // byte array type: a JSON reader gets the bytes, not null.
        size_t size = 0;
        const auto* bytes = static_cast<const unsigned char*>(variant_da_byteArray(v, &size));
        putChar(f, '[');
        for (size_t i = 0; i < size; ++i) {
            if (i)
                putChar(f, ',');
            putInteger(f, unsigned(bytes[i]));
        }
        putChar(f, ']');
        return true;
    }
    default:
        putText(f, "null");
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
    flockfile(f);
    // A write that fails now (full disk, closed pipe) is a failure too; what
    // the stream still buffers can only fail at the caller's flush.
    bool hadError = ferror_unlocked(f);
    bool ok = true;
    if (!variant) {
        putText(f, "null");
    } else {
        string_t number;
        string_initialize(&number, 0);
        ok = writeValue(f, variant, &number, 0);
        string_cleanup(&number);
    }
    if (!hadError && ferror_unlocked(f))
        ok = false;
    funlockfile(f);
    return ok;
}
