/*
 * Helpers that read the data model's parameter values with empty, false or zero defaults, split
 * and join comma lists, and recognise index tokens; none keeps state between calls.
 */
#include "util.h"

namespace account {

std::vector<std::string> splitList(std::string_view text)
{
    std::vector<std::string> parts;
    // Empty parts are dropped: a,,b, gives a and b, and a lone comma gives nothing.
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        if (!part.empty())
            parts.emplace_back(part);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return parts;
}

bool indexToken(std::string_view token, uint32_t* index)
{
    // Ten digits at most keeps the value below 10^10, so the 64-bit sum cannot overflow; leading
    // zeros are accepted, so 007 gives 7.
    if (token.empty() || token.size() > 10)
        return false;
    uint64_t value = 0;
    for (char c : token) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value == 0 || value > UINT32_MAX)
        return false;
    *index = static_cast<uint32_t>(value);
    return true;
}

std::string paramText(object_t* obj, const char* name)
{
    const variant_t* v = obj ? object_parameterValue(obj, name) : nullptr;
    const char* text = v ? variant_da_char(v) : nullptr;
    return text ? text : "";
}

bool paramBool(object_t* obj, const char* name)
{
    const variant_t* v = obj ? object_parameterValue(obj, name) : nullptr;
    return v && variant_bool(v);
}

uint32_t paramUInt32(object_t* obj, const char* name)
{
    const variant_t* v = obj ? object_parameterValue(obj, name) : nullptr;
    return v ? variant_uint32(v) : 0;
}

bool joinList(string_list_t* list, String& out)
{
    if (!out.ok())
        return false;
    // An empty list is written as the empty text explicitly rather than joined.
    if (string_list_size(list) == 0)
        return string_fromChar(out.get(), "");
    return string_join(out.get(), list, ",");
}

} // namespace account
