// Type and attribute words of definition files.
#include "odl_types.h"

#include <iterator>

namespace {

// Index = the type number; shared by parameters (0-12), arguments and
// function results (0-16). Word 0 differs: "any" for values, "void" for results.
const char* const typeWords[] = {"any",    "string", "int8",   "int16",    "int32", "int64",
                                 "uint8",  "uint16", "uint32", "uint64",   "bool",  "datetime",
                                 "list",   "fd",     "bytes",  "map",      "variant"};

// Searches typeWords from index 0 through last inclusive, so last decides which words a caller
// accepts; the result is the index, or -1 when no word in that range matches. For example, "int32"
// gives 4, and "variant" gives -1 whenever last is below 16.
int typeIndex(const std::string& word, int last)
{
    for (int i = 0; i <= last; ++i) {
        if (word == typeWords[i])
            return i;
    }
    return -1;
}

// Pairs a parameter attribute bit with its word; the order of attrWords is the order in which
// parameterAttributeWords writes them.
struct AttrWord {
    uint32_t bit;
    const char* word;
};
const AttrWord attrWords[] = {{parameter_attr_read_only, "read_only"},
                              {parameter_attr_persistent, "persistent"},
                              {parameter_attr_template_only, "template_only"},
                              {parameter_attr_volatile, "volatile"}};

} // namespace

bool odl::parameterType(const std::string& word, parameter_type_t& out)
{
    // "reference" lies outside typeWords, so it is matched here before the table search.
    if (word == "reference") {
        out = parameter_type_reference;
        return true;
    }
    // Only words up to parameter_type_date_time's index count, so table words after it, such as
    // "fd" or "map", are refused for parameters.
    int i = typeIndex(word, parameter_type_date_time);
    if (i < 0)
        return false;
    out = static_cast<parameter_type_t>(i);
    return true;
}

bool odl::argumentType(const std::string& word, argument_type_t& out)
{
    int i = typeIndex(word, argument_type_variant);
    if (i < 0)
        return false;
    out = static_cast<argument_type_t>(i);
    return true;
}

// Word 0 of the table is "any", which is no result type, so i <= 0 rejects it and only the literal
// "void" yields function_type_void.
bool odl::functionType(const std::string& word, function_type_t& out)
{
    if (word == "void") {
        out = function_type_void;
        return true;
    }
    int i = typeIndex(word, function_type_variant);
    if (i <= 0)
        return false;
    out = static_cast<function_type_t>(i);
    return true;
}

const char* odl::parameterTypeWord(parameter_type_t type)
{
    if (type == parameter_type_reference)
        return "reference";
    return type >= 0 && type <= parameter_type_date_time ? typeWords[type] : nullptr;
}

const char* odl::argumentTypeWord(argument_type_t type)
{
    // Bounded by the table's size rather than by an enum value, so every table word is a valid
    // argument type.
    return type >= 0 && type < static_cast<int>(std::size(typeWords)) ? typeWords[type] : nullptr;
}

const char* odl::functionTypeWord(function_type_t type)
{
    // Checked before the table lookup, because index 0 of the table would give "any" instead.
    if (type == function_type_void)
        return "void";
    return argumentTypeWord(static_cast<argument_type_t>(type));
}

uint32_t odl::parameterAttribute(const std::string& word)
{
    for (const AttrWord& a : attrWords) {
        if (word == a.word)
            return a.bit;
    }
    return 0;
}

// Walks attrWords in order, so read_only | volatile yields " read_only volatile", and no set bits
// yield an empty string.
std::string odl::parameterAttributeWords(uint32_t attrs)
{
    std::string out;
    for (const AttrWord& a : attrWords) {
        if (attrs & a.bit)
            out += std::string(" ") + a.word;
    }
    return out;
}
