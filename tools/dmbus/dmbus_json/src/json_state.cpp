/* The object-dump state machine: object lines when a key arrives,
 * parameter lines when a parameter map closes. */
#include "json_state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <json_feed.h>

#include "printable.h"

namespace {

parser_info_t* infoOf(void* ctx)
{
    return static_cast<parser_info_t*>(ctx);
}

parser_state_t* entryOf(llist_iterator_t* it)
{
    return it ? llist_item_data(it, parser_state_t, it) : nullptr;
}

parser_state_t* top(parser_info_t* info)
{
    return entryOf(llist_first(&info->state_stack));
}

bool push(parser_info_t* info, state_t state, bool opened)
{
    if (info->depth >= DMBUS_JSON_MAX_DEPTH) {
        info->tooDeep = true;
        return false;
    }
    auto* entry = static_cast<parser_state_t*>(calloc(1, sizeof(parser_state_t)));
    if (!entry)
        return false;
    entry->state = state;
    entry->opened = opened;
    llist_prepend(&info->state_stack, &entry->it);
    ++info->depth;
    return true;
}

/* Takes the top entry off; a copy of it, or an init entry when empty. */
parser_state_t pop(parser_info_t* info)
{
    parser_state_t popped{};
    popped.state = parser_state_init;
    if (parser_state_t* entry = entryOf(llist_takeFirst(&info->state_stack))) {
        popped = *entry;
        free(entry);
        --info->depth;
    }
    return popped;
}

/* The string takes the text as its own: a long value is never copied. */
void adoptText(string_t* string, char* text)
{
    string_cleanup(string);
    string->buffer = text;
    string->bufferSize = strlen(text) + 1;
}

void printPath(parser_info_t* info)
{
    for (string_list_iterator_t* it = string_list_first(&info->objectPath); it;
         it = string_list_iterator_next(it)) {
        printPrintable(stdout, string_buffer(string_list_iterator_data(it)));
        fputc('.', stdout);
    }
}

/* "key" of an object's objectInfo: the stack holds the key entry, the
 * objectInfo map and then the object. Only the first key of an object
 * counts, and only inside an object map. */
void objectKey(parser_info_t* info, const char* key)
{
    parser_state_t* keyEntry = top(info);
    parser_state_t* object = entryOf(llist_iterator_next(llist_iterator_next(&keyEntry->it)));
    if (!object || object->state != parser_state_object || object->keyPushed)
        return;
    printPath(info);
    printPrintable(stdout, key);
    fputc('\n', stdout);
    if (string_list_appendChar(&info->objectPath, key))
        object->keyPushed = true;
}

/* A scalar: only the value of a key waiting for it means something. A
 * scalar as the whole document is no dump: the parse stops there. owned: a
 * malloc'd copy of the text that this call takes (or nullptr). */
int scalar(void* ctx, const char* text, char* owned)
{
    parser_info_t* info = infoOf(ctx);
    parser_state_t* entry = top(info);
    if (!entry) {
        free(owned);
        info->scalarRoot = true;
        return 0;
    }
    if (entry->opened) {
        free(owned);
        return 1;
    }
    bool isString = owned != nullptr;
    switch (entry->state) {
    case parser_state_object_name:
        if (isString)
            objectKey(info, text);
        break;
    case parser_state_parameter_name:
        if (isString) {
            adoptText(&info->parameterName, owned);
            owned = nullptr;
        }
        break;
    case parser_state_parameter_value:
        if (owned) {
            adoptText(&info->parameterValue, owned);
            owned = nullptr;
        } else {
            string_fromChar(&info->parameterValue, text);
        }
        break;
    default:
        break;
    }
    free(owned);
    pop(info);
    return 1;
}

int print_null(void* ctx)
{
    return scalar(ctx, "null", nullptr);
}

int print_boolean(void* ctx, int value)
{
    return scalar(ctx, value ? "true" : "false", nullptr);
}

int print_integer(void* ctx, long long value)
{
    char shown[24];
    snprintf(shown, sizeof(shown), "%lld", value);
    return scalar(ctx, shown, nullptr);
}

int print_double(void* ctx, double value)
{
    // "%f" of a large double runs to hundreds of digits.
    char shown[512];
    if (snprintf(shown, sizeof(shown), "%f", value) >= static_cast<int>(sizeof(shown)))
        return scalar(ctx, "", nullptr);
    return scalar(ctx, shown, nullptr);
}

/* Numbers come as their text, so that every 64-bit value a dump holds
 * (unsigned above INT64_MAX, INT64_MIN) reads: an integer goes to
 * print_integer, or prints as it stands when only uint64 holds it; a
 * number with a fraction or an exponent goes to print_double. */
int print_number(void* ctx, const char* chars, size_t length)
{
    std::string text(chars, length);
    if (text.find_first_of(".eE") != std::string::npos)
        return print_double(ctx, strtod(text.c_str(), nullptr));
    errno = 0;
    long long value = strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return scalar(ctx, text.c_str(), nullptr);
    return print_integer(ctx, value);
}

/* The text of a string or key event, malloc'd: the string the feed read
 * itself when the event stands for one, else a copy. The text ends at an
 * embedded NUL, as it did for the C string copy. */
char* eventText(parser_info_t* info, const unsigned char* text, size_t length)
{
    size_t taken = 0;
    if (info->feed)
        if (char* owned = info->feed->takeString(taken))
            return owned;
    return strndup(reinterpret_cast<const char*>(text), length);
}

int print_string(void* ctx, const unsigned char* text, size_t length)
{
    parser_info_t* info = infoOf(ctx);
    char* copy = eventText(info, text, length);
    if (!copy)
        return 0;
    return scalar(ctx, copy, copy);
}

int print_map_key(void* ctx, const unsigned char* key, size_t length)
{
    parser_info_t* info = infoOf(ctx);
    // Only the names below count: a long key read by the feed is none.
    size_t taken = 0;
    char* owned = info->feed ? info->feed->takeString(taken) : nullptr;
    std::string_view k = owned ? std::string_view(owned, taken)
                               : std::string_view(reinterpret_cast<const char*>(key), length);
    parser_state_t* entry = top(info);
    state_t current = entry ? entry->state : parser_state_init;
    state_t next = parser_state_init;
    if (k == "objectInfo")
        next = parser_state_object_info;
    else if (k == "parameters")
        next = parser_state_parameters;
    else if (k == "children")
        next = parser_state_children;
    else if (k == "instances")
        next = parser_state_instances;
    else if (k == "attributes" && current == parser_state_object_info)
        next = parser_state_object_attributes;
    else if (k == "attributes" && current == parser_state_parameter)
        next = parser_state_parameter_attributes;
    else if (k == "key" && current == parser_state_object_info)
        next = parser_state_object_name;
    else if (k == "name" && current == parser_state_parameter)
        next = parser_state_parameter_name;
    else if (k == "value" && current == parser_state_parameter)
        next = parser_state_parameter_value;
    free(owned);
    if (next == parser_state_init)
        return 1;
    return push(info, next, false) ? 1 : 0;
}

/* A container that is the value of a waiting key takes over the key's
 * entry when it has the expected kind, else it is read as nothing. */
bool openKeyValue(parser_state_t* entry, bool isMap)
{
    if (!entry || entry->opened)
        return false;
    bool expected;
    switch (entry->state) {
    case parser_state_object_info:
        expected = isMap;
        break;
    case parser_state_parameters:
    case parser_state_children:
    case parser_state_instances:
        expected = !isMap;
        break;
    case parser_state_object_attributes:
    case parser_state_parameter_attributes:
        expected = true;
        break;
    default:
        expected = false;
        break;
    }
    if (!expected)
        entry->state = parser_state_other;
    entry->opened = true;
    return true;
}

int print_start_map(void* ctx)
{
    parser_info_t* info = infoOf(ctx);
    parser_state_t* entry = top(info);
    if (openKeyValue(entry, true))
        return 1;
    state_t current = entry ? entry->state : parser_state_init;
    switch (current) {
    case parser_state_init:
    case parser_state_children:
    case parser_state_instances:
        return push(info, parser_state_object, true) ? 1 : 0;
    case parser_state_parameters:
        string_clear(&info->parameterName);
        string_clear(&info->parameterValue);
        return push(info, parser_state_parameter, true) ? 1 : 0;
    default:
        return push(info, parser_state_other, true) ? 1 : 0;
    }
}

int print_start_array(void* ctx)
{
    parser_info_t* info = infoOf(ctx);
    parser_state_t* entry = top(info);
    if (openKeyValue(entry, false))
        return 1;
    // A top-level array holds object maps.
    return push(info, entry ? parser_state_other : parser_state_init, true) ? 1 : 0;
}

int endContainer(void* ctx)
{
    parser_info_t* info = infoOf(ctx);
    parser_state_t popped = pop(info);
    if (popped.state == parser_state_object && popped.keyPushed) {
        if (string_list_iterator_t* last = string_list_takeLast(&info->objectPath))
            string_list_iterator_destroy(last);
    } else if (popped.state == parser_state_parameter) {
        printPath(info);
        printPrintable(stdout, string_buffer(&info->parameterName));
        fputc('=', stdout);
        printPrintable(stdout, string_buffer(&info->parameterValue));
        fputc('\n', stdout);
    }
    return 1;
}

int print_end_map(void* ctx)
{
    return endContainer(ctx);
}

int print_end_array(void* ctx)
{
    return endContainer(ctx);
}

} // namespace

const yajl_callbacks callbacks = {
    print_null,    print_boolean,     nullptr,         nullptr,
    print_number,  print_string,      print_start_map, print_map_key,
    print_end_map, print_start_array, print_end_array,
};

void parser_info_initialize(parser_info_t* info)
{
    llist_initialize(&info->state_stack);
    string_list_initialize(&info->objectPath);
    string_initialize(&info->parameterName, 0);
    string_initialize(&info->parameterValue, 0);
    info->feed = nullptr;
    info->depth = 0;
    info->tooDeep = false;
    info->scalarRoot = false;
}

void parser_info_cleanup(parser_info_t* info)
{
    string_cleanup(&info->parameterName);
    string_cleanup(&info->parameterValue);
    while (!llist_isEmpty(&info->state_stack))
        pop(info);
    llist_cleanup(&info->state_stack);
    string_list_cleanup(&info->objectPath);
}
