/* yajl event handlers: they build the variant tree in place, each container
 * created empty inside its parent's item and filled through the stack. */
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <tvrtrace/tvrtrace.h>

#include <json_feed.h>

#include "parser_internal.h"

bool jsonvp_callstackTraced()
{
    // A zone never added follows the global threshold.
    const tvr_trace_zone_it* zone = tvrTraceGetZone(JSONVP_ZONE);
    long long threshold = zone ? tvrTraceZoneGetLevel(zone) : static_cast<long long>(tvrTraceGetLevel());
    return TRACE_LEVEL_CALLSTACK <= threshold;
}

namespace {

jsonvp_parser_t* parserOf(void* ctx)
{
    return static_cast<jsonvp_parser_t*>(ctx);
}

variant_stack_value_t* innermost(jsonvp_parser_t* parser)
{
    llist_iterator_t* it = llist_first(&parser->variant_stack);
    return it ? llist_item_data(it, variant_stack_value_t, it) : nullptr;
}

/* Stores a scalar in the innermost container: a new list item, or the value
 * of the map item that the last key made. makeItem builds the list item,
 * setValue stores into a map item's variant. */
template <typename MakeItem, typename SetValue>
int addScalar(void* ctx, MakeItem makeItem, SetValue setValue)
{
    jsonvp_parser_t* parser = parserOf(ctx);
    variant_stack_value_t* top = innermost(parser);
    if (!top) {
        TRACEZ_ERROR(JSONVP_ZONE, "error in variant stack");
        return 0;
    }
    bool ok;
    if (variant_type(top->value) == variant_type_array) {
        variant_list_iterator_t* item = makeItem();
        ok = item && variant_list_append(variant_da_list(top->value), item);
        if (item && !ok)
            variant_list_iterator_destroy(item);
    } else {
        variant_map_iterator_t* last = variant_map_last(variant_da_map(top->value));
        ok = last && setValue(variant_map_iterator_data(last));
    }
    JSONVP_LEAVE();
    return ok ? 1 : 0;
}

int htd_add_null(void* ctx)
{
    JSONVP_ENTER();
    return addScalar(
        ctx, [] { return variant_list_iterator_create(nullptr); },
        [](variant_t* v) { return variant_initialize(v, variant_type_unknown); });
}

int htd_add_boolean(void* ctx, int value)
{
    JSONVP_ENTER();
    bool b = value != 0;
    return addScalar(
        ctx, [b] { return variant_list_iterator_createBool(b); },
        [b](variant_t* v) { return variant_setBool(v, b); });
}

int addUnsigned(void* ctx, uint64_t value)
{
    return addScalar(
        ctx, [value] { return variant_list_iterator_createUInt64(value); },
        [value](variant_t* v) { return variant_setUInt64(v, value); });
}

/* A negative integer is held as int64, any other as uint64. */
int htd_add_integer(void* ctx, long long value)
{
    JSONVP_ENTER();
    if (value >= 0)
        return addUnsigned(ctx, static_cast<uint64_t>(value));
    int64_t signedValue = value;
    return addScalar(
        ctx, [signedValue] { return variant_list_iterator_createInt64(signedValue); },
        [signedValue](variant_t* v) { return variant_setInt64(v, signedValue); });
}

int htd_add_double(void* ctx, double value)
{
    JSONVP_ENTER();
    return addScalar(
        ctx, [value] { return variant_list_iterator_createDouble(value); },
        [value](variant_t* v) { return variant_setDouble(v, value); });
}

/* Numbers come as their text: yajl's own integer reading stops at the
 * int64 range, which would refuse INT64_MIN and the uint64 values above
 * INT64_MAX that the writer writes. A fraction or an exponent makes a
 * double; an integer goes to htd_add_integer, or is stored here when only
 * uint64 holds it. Out of range fails, as yajl's own reading did. */
int htd_add_number(void* ctx, const char* chars, size_t length)
{
    std::string text;
    try {
        text.assign(chars, length);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    errno = 0;
    if (text.find_first_of(".eE") != std::string::npos) {
        double d = strtod(text.c_str(), nullptr);
        if ((d == HUGE_VAL || d == -HUGE_VAL) && errno == ERANGE) {
            TRACEZ_ERROR(JSONVP_ZONE, "numeric (floating point) overflow");
            return 0;
        }
        return htd_add_double(ctx, d);
    }
    if (text[0] == '-') {
        long long i = strtoll(text.c_str(), nullptr, 10);
        if (errno == ERANGE) {
            TRACEZ_ERROR(JSONVP_ZONE, "integer overflow");
            return 0;
        }
        return htd_add_integer(ctx, i);  // -0 reads as 0, no negative number
    }
    unsigned long long u = strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        TRACEZ_ERROR(JSONVP_ZONE, "integer overflow");
        return 0;
    }
    if (u <= static_cast<unsigned long long>(INT64_MAX))
        return htd_add_integer(ctx, static_cast<long long>(u));
    JSONVP_ENTER();
    return addUnsigned(ctx, u);
}

/* The text of a string or key event, malloc'd and now the handler's: the
 * string the feed read itself when the event stands for one, else a copy.
 * The text ends at an embedded NUL. */
char* eventText(jsonvp_parser_t* parser, const unsigned char* text, size_t length)
{
    size_t taken = 0;
    if (auto* feed = static_cast<jsonfeed::Feed*>(parser->held))
        if (char* owned = feed->takeString(taken))
            return owned;
    return strndup(reinterpret_cast<const char*>(text), length);
}

/* The variant takes the text as its own: a long string is never copied. */
bool adoptText(variant_t* v, char* text)
{
    variant_cleanup(v);
    if (!variant_initialize(v, variant_type_string)) {
        free(text);
        return false;
    }
    v->data.str = text;
    return true;
}

int htd_add_string(void* ctx, const unsigned char* text, size_t length)
{
    JSONVP_ENTER();
    char* owned = eventText(parserOf(ctx), text, length);
    if (!owned)
        return 0;
    // The item or value adopts the text (adoptText frees it when it fails);
    // what no path took is freed here.
    int result = addScalar(
        ctx,
        [&owned] {
            variant_list_iterator_t* item = variant_list_iterator_create(nullptr);
            if (!item)
                return item;
            char* t = std::exchange(owned, nullptr);
            if (!adoptText(variant_list_iterator_data(item), t)) {
                variant_list_iterator_destroy(item);
                return static_cast<variant_list_iterator_t*>(nullptr);
            }
            return item;
        },
        [&owned](variant_t* v) { return adoptText(v, std::exchange(owned, nullptr)); });
    free(owned);
    return result;
}

int htd_map_key(void* ctx, const unsigned char* key, size_t length)
{
    JSONVP_ENTER();
    variant_stack_value_t* top = innermost(parserOf(ctx));
    variant_map_t* map = top ? variant_da_map(top->value) : nullptr;
    if (!map)
        return 0;
    char* copy = eventText(parserOf(ctx), key, length);
    if (!copy)
        return 0;
    variant_map_iterator_t* item = variant_map_iterator_create(copy, nullptr);
    free(copy);
    if (!item)
        return 0;
    if (!variant_map_append(map, item)) {
        variant_map_iterator_destroy(item);
        return 0;
    }
    JSONVP_LEAVE();
    return 1;
}

/* Opens a container of the type: the root, a new list item, or the value
 * of the map item that the last key made. */
int startContainer(void* ctx, variant_type_t type)
{
    jsonvp_parser_t* parser = parserOf(ctx);
    variant_stack_value_t* top = innermost(parser);
    unsigned int depth = top ? top->depth + 1 : 1;
    if (depth > JSONVP_MAX_DEPTH) {
        TRACEZ_ERROR(JSONVP_ZONE, "nesting deeper than %d levels", JSONVP_MAX_DEPTH);
        return 0;
    }
    auto* record = static_cast<variant_stack_value_t*>(calloc(1, sizeof(variant_stack_value_t)));
    if (!record)
        return 0;
    variant_t* value = nullptr;
    if (!top) {
        value = static_cast<variant_t*>(calloc(1, sizeof(variant_t)));
        if (value && !variant_initialize(value, type)) {
            free(value);
            value = nullptr;
        }
    } else if (variant_type(top->value) == variant_type_array) {
        variant_list_iterator_t* item = type == variant_type_map
                                            ? variant_list_iterator_createMapMove(nullptr)
                                            : variant_list_iterator_createListMove(nullptr);
        if (item && variant_list_append(variant_da_list(top->value), item))
            value = variant_list_iterator_data(item);
        else if (item)
            variant_list_iterator_destroy(item);
    } else {
        variant_map_iterator_t* last = variant_map_last(variant_da_map(top->value));
        if (last && variant_initialize(variant_map_iterator_data(last), type))
            value = variant_map_iterator_data(last);
    }
    if (!value) {
        free(record);
        return 0;
    }
    record->value = value;
    record->depth = depth;
    llist_prepend(&parser->variant_stack, &record->it);
    JSONVP_LEAVE();
    return 1;
}

int htd_start_map(void* ctx)
{
    JSONVP_ENTER();
    return startContainer(ctx, variant_type_map);
}

int htd_start_array(void* ctx)
{
    JSONVP_ENTER();
    return startContainer(ctx, variant_type_array);
}

/* Closes the innermost container; the root's closing hands the document to
 * the callback. */
int endContainer(void* ctx)
{
    jsonvp_parser_t* parser = parserOf(ctx);
    llist_iterator_t* it = llist_takeFirst(&parser->variant_stack);
    if (!it)
        return 0;
    auto* record = llist_item_data(it, variant_stack_value_t, it);
    variant_t* value = record->value;
    free(record);
    if (!llist_isEmpty(&parser->variant_stack))
        return 1;

    parser->document_complete = true;
    int result = 1;
    if (!parser->callback) {
        TRACEZ_INFO(JSONVP_ZONE, "no callback is registered");
        variant_cleanup(value);
        free(value);
    } else {
        TRACEZ_INFO(JSONVP_ZONE, "executing callback");
        result = parser->callback(parser, value) ? 1 : 0;
    }
    JSONVP_LEAVE();
    return result;
}

int htd_end_map(void* ctx)
{
    JSONVP_ENTER();
    return endContainer(ctx);
}

int htd_end_array(void* ctx)
{
    JSONVP_ENTER();
    return endContainer(ctx);
}

} // namespace

const yajl_callbacks callbacks = {
    htd_add_null,  htd_add_boolean, nullptr,         nullptr,
    htd_add_number, htd_add_string, htd_start_map,   htd_map_key,
    htd_end_map,   htd_start_array, htd_end_array,
};
