/*
 * Turns the numbers of objects and parameters into the labels of the decorated dump. Attribute
 * bits become the labels of each set bit joined in table order, each label ending in a comma, and
 * the result is returned as a new heap copy. States and types index fixed tables, with a fallback
 * text for anything past the end. The object and parameter forms read the number from the item and
 * pass it to the raw forms.
 */
#include "decode.h"

#include <string.h>

#include <iterator>
#include <string>

namespace {

struct bit_label {
    uint32_t bit;
    const char* text;
};

// Output follows table order, not bit order. 0x900 gives "remote,instance," and 0x801 gives
// "read_only,remote,".
constexpr bit_label object_labels[] = {
    {0x1, "read_only,"},   {0x2, "template,"},        {0x4, "accept_parameters,"}, {0x800, "remote,"},
    {0x100, "instance,"},  {0x200, "executing_func,"}, {0x400, "subtree_changed,"},
};

constexpr bit_label parameter_labels[] = {
    {0x1, "read_only,"},
    {0x2, "persistent,"},
    {0x8, "template_only,"},
    {0x10, "volatile,"},
};

// Objects and parameters share these names; only the fallback for an index of 6 or more differs.
constexpr const char* state_labels[] = {"invalid", "created", "ready", "modified", "validated", "deleted"};

// Every label is 11 characters long, with the arrows padding each name so that the names end in
// one column.
constexpr const char* type_labels[] = {
    "--> unknown", "---> string", "-----> int8", "----> int16", "----> int32", "----> int64", "----> uint8",
    "---> uint16", "---> uint32", "---> uint64", "-----> bool", "-> datetime", "> reference",
};

template <size_t N>
char* join_bits(uint32_t attributes, const bit_label (&labels)[N])
{
    // A failed allocation while building the string is caught so it does not cross into C callers.
    // Null then means out of memory, as a failed strdup also does.
    try {
        std::string text;
        for (const bit_label& label : labels) {
            if (attributes & label.bit) {
                // The trailing comma is kept because the caller prints "(%sstate=%s)", giving
                // "(read_only,state=ready)".
                text += label.text;
            }
        }
        return strdup(text.c_str());
    } catch (...) {
        return nullptr;
    }
}

} // namespace

char* decode_attribute_bits(uint32_t attributes)
{
    return join_bits(attributes, object_labels);
}

char* decode_parameter_attribute_bits(uint32_t attributes)
{
    return join_bits(attributes, parameter_labels);
}

const char* decode_state_value(uint32_t state)
{
    // State 2 gives "ready"; any larger number past the table gives the fallback.
    return state < std::size(state_labels) ? state_labels[state] : "unknown state";
}

const char* decode_parameter_type_value(uint32_t type)
{
    return type < std::size(type_labels) ? type_labels[type] : "invalid";
}

const char* decode_parameter_state_value(uint32_t state)
{
    return state < std::size(state_labels) ? state_labels[state] : "invalid state";
}

char* decode_attributes(const object_t* obj)
{
    return decode_attribute_bits(object_attributes(obj));
}

char* decode_parameter_attributes(const parameter_t* param)
{
    return decode_parameter_attribute_bits(parameter_attributes(param));
}

const char* decode_state(const object_t* obj)
{
    return decode_state_value(object_state(obj));
}

const char* decode_parameter_type(const parameter_t* param)
{
    return decode_parameter_type_value(parameter_type(param));
}

const char* decode_parameter_state(const parameter_t* param)
{
    return decode_parameter_state_value(parameter_state(param));
}
