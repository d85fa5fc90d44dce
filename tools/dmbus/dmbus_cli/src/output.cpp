/*
 * Turns values and objects the bus sent into the text and JSON that commands print on standard
 * output. value_text picks a form by variant type: arrays and maps go through the JSON writer into
 * a memory stream, and everything else is the variant's own text escaped by printable. The line
 * and JSON object printers and print_json hand their work to value_text or the library writers.
 */
#include "output.h"

#include <stdio.h>
#include <stdlib.h>

#include <dmbus/dm/object.h>
#include <dmbus/dm/parameter.h>
#include <dmbus/jsondump/object_json.h>
#include <dmbus_jsonvp.h>

#include "printable.h"
#include "resolve.h"

std::string value_text(const variant_t* value)
{
    switch (variant_type(value)) {
    case variant_type_unknown:
        return "null";
    case variant_type_array:
    case variant_type_array_reference:
    case variant_type_map:
    case variant_type_map_reference: {
        char* buffer = nullptr;
        size_t size = 0;
        // open_memstream grows its buffer as the writer goes. If it cannot be opened, the value
        // shows as an empty string.
        FILE* f = open_memstream(&buffer, &size);
        if (!f) {
            return "";
        }
        /* JSON escapes control characters itself. */
        jsonvp_writeStream(f, value);
        fclose(f);
        std::string text(buffer, size);
        free(buffer);
        return text;
    }
    default: {
        char* text = variant_char(value);
        std::string shown = printable(text);
        free(text);
        return shown;
    }
    }
}

void print_object_lines(object_t* obj)
{
    std::string path = printable(object_path_text(obj).c_str());
    printf("%s\n", path.c_str());
    // Each parameter line repeats the object's path, for example "Example.Counter.1.Count=5".
    for (parameter_t* p = object_firstParameter(obj); p; p = object_nextParameter(p)) {
        printf("%s.%s=%s\n", path.c_str(), printable(parameter_name(p)).c_str(),
               value_text(parameter_getValue(p)).c_str());
    }
}

void print_object_json(object_t* obj)
{
    object_writeJSON(stdout, obj, 0);
}

const char* object_kind(const object_t* obj)
{
    return object_isTemplate(obj) ? "template" : object_isInstance(obj) ? "instance" : "object";
}

void print_json(const variant_t* value)
{
    jsonvp_writeStream(stdout, value);
}
