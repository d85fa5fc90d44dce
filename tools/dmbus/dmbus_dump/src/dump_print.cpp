/*
 * Prints reply objects, their parameters and notifications on standard output. dump_object prints
 * an object's path and then one line per parameter through dump_parameter. When the request asked
 * for the hierarchy, it then recurses into children and then instances. The decorated form uses
 * ANSI escape sequences (bold, dim, underline) and the labels from decode. In the plain form, each
 * parameter line is the object path followed by ".name=value". Every framework text passes through
 * printable, and the two holders release heap texts and string buffers even when building a line
 * throws.
 */
#include "dump_print.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <dmbus/utils/string.h>
#include <dmbus/utils/variant.h>
#include <tvrtrace/tvrtrace.h>

#include "decode.h"
#include "dmbus_dump.h"
#include "printable.h"

namespace {

// The ASCII escape character that starts each ANSI sequence, such as ESC[1m for bold and ESC[0m
// for reset.
constexpr char ESC = 27;
const char* const frame_line = "===========================================================================";

bool decorated()
{
    return (appconfig.app_attributes & decorated_output) != 0;
}

/* The label text, freed whatever happens to the line. */
struct heap_text {
    char* text;
    explicit heap_text(char* t) : text(t) {}
    ~heap_text() { free(text); }
    heap_text(const heap_text&) = delete;
    heap_text& operator=(const heap_text&) = delete;
    // A null label, meaning out of memory in decode, prints as nothing.
    const char* c_str() const { return text ? text : ""; }
};

/* The string_t of a framework call, released on every path. */
struct text_buffer {
    string_t s;
    explicit text_buffer(size_t size) { string_initialize(&s, size); }
    ~text_buffer() { string_cleanup(&s); }
    text_buffer(const text_buffer&) = delete;
    text_buffer& operator=(const text_buffer&) = delete;
};

} // namespace

// Types 1 to 3, 10 and 11 have names; every other number is reported as custom.
const char* notification_description(uint32_t type)
{
    switch (type) {
    case 1:
        return "Parameter value changed";
    case 2:
        return "Object added";
    case 3:
        return "Object deleted";
    case 10:
        return "Application Started";
    case 11:
        return "Application Stopping";
    default:
        return "Custom";
    }
}

void dump_parameter(parameter_t* param)
{
    // This stays as the value when the parameter has none or it cannot be turned into text.
    std::string value = "Value Conversion Error";
    {
        text_buffer text(64);
        const variant_t* v = parameter_getValue(param);
        if (v && variant_toString(&text.s, v)) {
            value = printable(string_buffer(&text.s));
        }
    }
    std::string name = printable(parameter_name(param));
    if (decorated()) {
        heap_text attributes(decode_parameter_attributes(param));
        // For example: " |-----> int8 Name = 5 (read_only,state=ready)", with the name in bold,
        // the value underlined and the bracketed part dimmed.
        printf(" |-%s %c[1m%s%c[0m = %c[4m%s%c[0m %c[2m%c[0m%c[2m (%sstate=%s)%c[0m\n",
               decode_parameter_type(param), ESC, name.c_str(), ESC, ESC, value.c_str(), ESC, ESC, ESC, ESC,
               attributes.c_str(), decode_parameter_state(param), ESC);
    } else {
        // In the plain form, the object path comes just before this, so the parameter line
        // continues that path.
        printf(".%s=%s\n", name.c_str(), value.c_str());
    }
}

void dump_object(object_t* obj)
{
    {
        // The block releases the path buffer and its printable copy before recursing, so a deep
        // tree does not hold one of each per level.
        text_buffer path(256);
        object_path(obj, &path.s, 0);
        std::string shown = printable(string_buffer(&path.s));
        if (decorated()) {
            heap_text attributes(decode_attributes(obj));
            printf("%c[1m[%s]%c[0m%c[2m (%sstate=%s)%c[0m\n", ESC, shown.c_str(), ESC, ESC, attributes.c_str(),
                   decode_state(obj), ESC);
        } else {
            puts(shown.c_str());
        }
        TRACE_INFO("Nr of parameters = %d", static_cast<int>(object_parameterCount(obj)));
        for (parameter_t* param = object_firstParameter(obj); param; param = object_nextParameter(param)) {
            if (!decorated()) {
                // Plain lines repeat the object path before each parameter, with no newline.
                printf("%s", shown.c_str());
            }
            dump_parameter(param);
        }
    }
    // Without the hierarchical bit, only the reply's own object is printed.
    if (appconfig.attributes & DUMP_ATTR_HIERARCHICAL) {
        for (object_t* child = object_firstChild(obj); child; child = object_nextSibling(child)) {
            dump_object(child);
        }
        for (object_t* instance = object_firstInstance(obj); instance; instance = object_nextInstance(instance)) {
            dump_object(instance);
        }
    }
}

void dump_notification(notification_t* notification)
{
    uint32_t type = notification_type(notification);
    puts(frame_line);
    printf("\tType.........: %d/%s (%s)\n", static_cast<int>(type),
           printable(notification_name(notification)).c_str(), notification_description(type));
    printf("\tObject Path..: %s\n", printable(notification_objectPath(notification)).c_str());
    for (notification_parameter_t* p = notification_firstParameter(notification); p;
         p = notification_nextParameter(p)) {
        // The parameter value is a heap text, and heap_text frees it after the line.
        heap_text value(notification_parameter_value(p));
        printf("\t\t%s = %s\n", printable(notification_parameter_name(p)).c_str(),
               printable(value.text).c_str());
    }
    puts(frame_line);
    puts("");
}
