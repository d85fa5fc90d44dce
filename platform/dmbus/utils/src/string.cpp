/*
 * Manages a growable, null-terminated C string held as a heap buffer and its capacity. A null
 * buffer stands for the empty string, and the length is always found with strlen rather than
 * stored. Growth goes through reserve, and insertions funnel into insertAt, which copes with text
 * pointing into the string's own buffer. On failure the functions return false with dmbus_error
 * set to invalid parameter or out of memory, and when allocation fails they leave the old contents
 * in place.
 */
#include <dmbus/utils/error.h>
#include <dmbus/utils/string.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

bool invalid()
{
    dmbus_error = dmbus_error_invalid_parameter;
    return false;
}

bool noMemory()
{
    dmbus_error = dmbus_error_no_memory;
    return false;
}

size_t lengthOf(const string_t* s) { return s->buffer ? strlen(s->buffer) : 0; }

// Makes room for length characters plus the terminator; grows by doubling
// so that repeated appends stay linear.
bool reserve(string_t* s, size_t length)
{
    // SIZE_MAX would wrap to zero once the terminator is added.
    if (length == SIZE_MAX)
        return noMemory();
    size_t needed = length + 1;
    if (s->buffer && s->bufferSize >= needed)
        return true;
    // Doubles the capacity, with the exact need as a floor. Capacity 16 asked for 20 characters
    // (21 bytes) becomes 32, while capacity 0 becomes exactly 21. The size / 2 test catches a
    // doubling that wrapped around.
    size_t size = s->bufferSize * 2;
    if (size < needed || size / 2 != s->bufferSize)
        size = needed;
    char* grown = static_cast<char*>(realloc(s->buffer, size));
    if (!grown)
        return noMemory();
    // A fresh buffer gets a terminator so that strlen sees it as empty.
    if (!s->buffer)
        grown[0] = '\0';
    s->buffer = grown;
    s->bufferSize = size;
    return true;
}

// The text may point into the string's own buffer, which a realloc moves.
bool insertAt(string_t* s, size_t pos, const char* text, size_t length)
{
    size_t old = lengthOf(s);
    // Ensures old + length + 1 fits in size_t before reserve adds them.
    if (length > SIZE_MAX - old - 1)
        return noMemory();
    bool inside = s->buffer && text >= s->buffer && text < s->buffer + s->bufferSize;
    // The position is kept as an offset because realloc may move the buffer; the pointer is
    // rebuilt from the offset below.
    size_t offset = inside ? static_cast<size_t>(text - s->buffer) : 0;
    if (!reserve(s, old + length))
        return false;
    if (inside)
        text = s->buffer + offset;
    if (inside && pos < old) {
        // Self-insertion in front: copy the source before shifting it.
        char* copy = static_cast<char*>(malloc(length ? length : 1));
        if (!copy)
            return noMemory();
        memcpy(copy, text, length);
        memmove(s->buffer + pos + length, s->buffer + pos, old - pos + 1);
        memcpy(s->buffer + pos, copy, length);
        free(copy);
        return true;
    }
    // Shifts the tail, terminator included, length places to the right and then fills the gap.
    // Inserting "XY" at 1 in "abc" moves "bc" and the terminator to offset 3 and gives "aXYbc".
    memmove(s->buffer + pos + length, s->buffer + pos, old - pos + 1);
    memcpy(s->buffer + pos, text, length);
    return true;
}

} // namespace

extern "C" {

// Expects an unused string_t, since the fields are overwritten without freeing. A nonzero size
// reserves that many characters plus the terminator.
bool string_initialize(string_t* string, size_t initialSize)
{
    if (!string)
        return invalid();
    string->buffer = nullptr;
    string->bufferSize = 0;
    if (initialSize == 0)
        return true;
    return reserve(string, initialSize);
}

void string_cleanup(string_t* string)
{
    if (!string)
        return;
    free(string->buffer);
    string->buffer = nullptr;
    string->bufferSize = 0;
}

// Keeps the buffer and its capacity for reuse.
void string_clear(string_t* string)
{
    if (string && string->buffer)
        string->buffer[0] = '\0';
}

const char* string_buffer(const string_t* string)
{
    if (!string) {
        invalid();
        return nullptr;
    }
    // Never returns null for a valid string, so callers can pass the result straight to C string
    // functions.
    return string->buffer ? string->buffer : "";
}

size_t string_length(const string_t* string)
{
    if (!string) {
        dmbus_error = dmbus_error_invalid_parameter;
        return 0;
    }
    return lengthOf(string);
}

bool string_isEmpty(const string_t* string) { return string_length(string) == 0; }

bool string_fromChar(string_t* string, const char* text)
{
    if (!string || !text)
        return invalid();
    size_t length = strlen(text);
    bool inside = string->buffer && text >= string->buffer &&
                  text < string->buffer + string->bufferSize;
    // The source lies within the buffer and so already fits, and memmove handles the overlap.
    if (inside) {
        // A suffix of the own text: no growth needed.
        memmove(string->buffer, text, length + 1);
        return true;
    }
    if (!reserve(string, length))
        return false;
    memcpy(string->buffer, text, length + 1);
    return true;
}

bool string_copy(string_t* dest, const string_t* src)
{
    if (!dest || !src)
        return invalid();
    if (dest == src)
        return true;
    return string_fromChar(dest, string_buffer(src));
}

bool string_appendLength(string_t* string, const char* text, size_t length)
{
    if (!string || !text)
        return invalid();
    return insertAt(string, lengthOf(string), text, length);
}

bool string_append(string_t* string, const char* text)
{
    if (!string || !text)
        return invalid();
    return insertAt(string, lengthOf(string), text, strlen(text));
}

bool string_prepend(string_t* string, const char* text)
{
    if (!string || !text)
        return invalid();
    return insertAt(string, 0, text, strlen(text));
}

bool string_appendFormatV(string_t* string, const char* format, va_list args)
{
    if (!string || !format)
        return invalid();
    va_list probe;
    // vsnprintf consumes a va_list, so the length probe uses a copy and args stays usable for the
    // real write.
    va_copy(probe, args);
    int length = vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    // A negative length means formatting failed, and it is reported as an invalid parameter.
    if (length < 0)
        return invalid();
    // Format aside first: an argument may point into the string itself.
    char* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (!text)
        return noMemory();
    vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
    bool ok = insertAt(string, lengthOf(string), text, static_cast<size_t>(length));
    free(text);
    return ok;
}

bool string_appendFormat(string_t* string, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok = string_appendFormatV(string, format, args);
    va_end(args);
    return ok;
}

bool string_replaceChar(string_t* string, const char* from, const char* to)
{
    // An empty from is refused because the search would never advance.
    if (!string || !from || !to || !*from)
        return invalid();
    const char* text = string_buffer(string);
    size_t fromLength = strlen(from);
    size_t toLength = strlen(to);
    size_t count = 0;
    // Counts occurrences left to right without overlap: replacing "aa" in "aaa" counts one and
    // gives "ba".
    for (const char* p = strstr(text, from); p; p = strstr(p + fromLength, from))
        ++count;
    if (count == 0)
        return true;
    size_t length = strlen(text);
    size_t grow = toLength > fromLength ? toLength - fromLength : 0;
    // Only growth can overflow, so shorter or equal replacements skip the check.
    if (grow && count > (SIZE_MAX - length - 1) / grow)
        return noMemory();
    size_t newLength = length - count * fromLength + count * toLength;
    char* result = static_cast<char*>(malloc(newLength + 1));
    if (!result)
        return noMemory();
    char* out = result;
    const char* start = text;
    for (const char* p = strstr(text, from); p; p = strstr(start, from)) {
        memcpy(out, start, static_cast<size_t>(p - start));
        out += p - start;
        memcpy(out, to, toLength);
        out += toLength;
        start = p + fromLength;
    }
    strcpy(out, start);
    // The result replaces the old buffer, with a capacity that exactly fits the new text.
    free(string->buffer);
    string->buffer = result;
    string->bufferSize = newLength + 1;
    return true;
}

int string_compare(const string_t* a, const string_t* b, string_case_t cs)
{
    // A null argument sets the error but still compares as the empty string.
    if (!a || !b)
        invalid();
    const char* x = a ? string_buffer(a) : "";
    const char* y = b ? string_buffer(b) : "";
    // Any value other than string_case_insensitive compares case-sensitively, and the sign of the
    // result orders the strings.
    return cs == string_case_insensitive ? strcasecmp(x, y) : strcmp(x, y);
}

} // extern "C"
